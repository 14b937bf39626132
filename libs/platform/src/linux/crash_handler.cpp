#include "brivel/platform/crash_handler.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brivel::platform {
namespace {

constexpr int recorded_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

constexpr std::size_t signal_stack_size = 64 * 1024;

// The crash-log path cell: written once before `crash_log_path_set` is raised, read only by the handler.
char crash_log_path[PATH_MAX];
std::atomic<bool> crash_log_path_set{false};

// Appends `text` to `out` at `length`; stops at the end of `out`.
void append(std::span<char, crash_line_capacity> out, std::size_t& length, std::string_view text) {
    for (char c : text) {
        if (length == out.size()) return;
        out[length++] = c;
    }
}

// `value` in `base` (10 or 16, lower case) with at least `min_digits` digits.
void append_number(std::span<char, crash_line_capacity> out, std::size_t& length, std::uint64_t value, unsigned base,
                   std::size_t min_digits) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (count < min_digits && count < sizeof digits) digits[count++] = '0';
    while (count > 0) append(out, length, std::string_view(&digits[--count], 1));
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::uintptr_t fault_address(const siginfo_t* info) {
    // si_addr is only meaningful when the kernel raised the signal for a fault (a positive si_code).
    if (info == nullptr || info->si_code <= 0) return 0;
    return reinterpret_cast<std::uintptr_t>(info->si_addr);
}

std::uint64_t unix_time_now() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec);
}

void record_crash(int signal, const siginfo_t* info) {
    if (!crash_log_path_set.load(std::memory_order_acquire)) return;
    const int fd = ::open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const CrashFacts facts{unix_time_now(), signal, fault_address(info), static_cast<std::uint64_t>(::gettid())};
    char line[crash_line_capacity];
    write_all(fd, line, format_crash_line(facts, line));
    ::close(fd);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    record_crash(signal, info);
    errno = saved_errno;
    // The default action came back on entry (SA_RESETHAND). Raised again, the signal is delivered as soon as
    // this handler returns, also when it was sent rather than caused by a fault that would simply repeat.
    ::raise(signal);
}

}  // namespace

std::size_t format_crash_line(const CrashFacts& facts, std::span<char, crash_line_capacity> out) noexcept {
    std::size_t length = 0;
    append(out, length, "unix_time=");
    append_number(out, length, facts.unix_time, 10, 1);
    append(out, length, " signal=0x");
    append_number(out, length, static_cast<std::uint32_t>(facts.signal), 16, 8);
    append(out, length, " address=0x");
    append_number(out, length, facts.address, 16, 1);
    append(out, length, " thread=");
    append_number(out, length, facts.thread, 10, 1);
    append(out, length, "\n");
    return length;
}

void install_crash_handler(const std::filesystem::path& crash_log) {
    const auto& path = crash_log.native();
    if (!crash_log_path_set.load(std::memory_order_acquire) && path.size() < sizeof crash_log_path) {
        std::copy(path.begin(), path.end(), crash_log_path);
        crash_log_path[path.size()] = '\0';
        crash_log_path_set.store(true, std::memory_order_release);
    }
    // Threads started from here on get their stacks as they start (below); the installing thread, usually the
    // main thread, gets one now.
    static CrashSignalStack* const installing_thread_stack = new CrashSignalStack;
    (void)installing_thread_stack;

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : recorded_signals) ::sigaction(signal, &action, nullptr);
}

CrashSignalStack::CrashSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = std::malloc(signal_stack_size);
    if (memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = signal_stack_size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    memory_ = memory;
}

CrashSignalStack::~CrashSignalStack() {
    if (memory_ == nullptr) return;
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    ::sigaltstack(&disabled, nullptr);
    std::free(memory_);
}

}  // namespace brivel::platform

// Every thread of a program that records crashes starts with an alternate signal stack of its own: the
// program's worker threads, the blocking pool, the log writer, and the threads the desktop libraries start.
// Without one, a thread whose stack overflowed could not run the handler and would die without a crash line.
// Defining pthread_create here puts this wrapper in front of the system's for the whole process, libraries
// included; the wrapper starts the thread through the system's own function.
namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* start_with_signal_stack(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    std::free(raw);
    // Freed when the thread ends, also when it ends through pthread_exit.
    thread_local brivel::platform::CrashSignalStack signal_stack;
    (void)signal_stack;
    return start.routine(start.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate system_pthread_create() {
    static const auto function = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return function;
}

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*routine)(void*), void* __restrict argument) noexcept {
    const auto create = system_pthread_create();
    if (create == nullptr) return ENOSYS;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return EAGAIN;
    *start = ThreadStart{routine, argument};
    const int result = create(thread, attributes, start_with_signal_stack, start);
    if (result != 0) std::free(start);
    return result;
}
