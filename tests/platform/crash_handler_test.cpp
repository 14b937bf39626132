/*
 * Tests the crash handler. On SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS it appends one
 * line with the time, signal, faulting address and thread id to a crash log, then lets the process
 * die of that same signal. The line layout is checked directly through format_crash_line. Each
 * handler test forks a child, installs the handler there and crashes it, then the parent reads the
 * log and the child's wait status. Stack overflows on any thread, ignored signals and a log that
 * cannot be opened are covered too.
 */
#include "brivel/platform/crash_handler.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

// Wall-clock seconds, the same unit as the line's unix_time.
std::uint64_t seconds_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs `crash` in a forked child with the crash handler installed (and no core dump); returns the child's pid
// and wait status.
template <typename F>
std::pair<pid_t, int> crash_child(const std::filesystem::path& crash_log, F crash) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A zero core limit stops crashing children from writing core dumps.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        install_crash_handler(crash_log);
        // If crash returns, the child exits with 0 and the caller's WIFSIGNALED assertion fails.
        crash();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return {child, status};
}

// An address no process maps; read through a volatile so the compiler cannot see what it is.
volatile std::uintptr_t unmapped_address = 0x10;

void write_to_unmapped_address() {
    *reinterpret_cast<volatile int*>(unmapped_address) = 1;
}

// Each level keeps a 1 KiB volatile frame and adds to its callee's result, so the stack grows on
// every call until it overflows. The early-return test is false for any depth counted up from 0.
int recurse_forever(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (frame[0] == 0 && depth < 0) return 0;
    return recurse_forever(depth + 1) + frame[0];
}

TEST(CrashLine, LayoutWithPaddedSignalAndPlainHexAddress) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Zeros and the largest values bound the line's length; all of them must fit
    // crash_line_capacity.
    const CrashFacts cases[] = {
        {1741340465, SIGSEGV, 0x7ffd1c3a0ff8, 4242},
        {0, SIGABRT, 0, 1},
        {max, SIGSYS, std::numeric_limits<std::uintptr_t>::max(), max},
    };
    for (const auto& facts : cases) {
        char line[crash_line_capacity];
        const auto length = format_crash_line(facts, line);
        // The signal is padded to eight hex digits after 0x, so SIGSEGV (11) prints as 0x0000000b.
        // The address is plain hex, so 0 prints as 0x0.
        EXPECT_EQ(std::string_view(line, length),
                  fmt::format("unix_time={} signal={:#010x} address={:#x} thread={}\n", facts.unix_time, facts.signal,
                              facts.address, facts.thread));
    }
}

TEST(CrashHandler, AnAccessViolationAppendsOneLineAndTheProcessStillDiesOfIt) {
    brivel::test::ScratchFolder scratch;
    const auto crash_log = scratch.path() / "crash.log";
    // An existing line shows that the handler appends rather than truncates.
    brivel::test::write_bytes(crash_log, brivel::test::bytes_of("earlier line\n"));
    const auto before = seconds_now();
    const auto [child, status] = crash_child(crash_log, write_to_unmapped_address);
    const auto after = seconds_now();

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto text = brivel::test::read_file(crash_log);
    ASSERT_TRUE(text.starts_with("earlier line\nunix_time=")) << text;
    const auto line = text.substr(std::string_view("earlier line\n").size());
    unsigned long long unix_time = 0;
    char rest[128] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "unix_time=%llu %127[^\n]", &unix_time, rest), 2) << line;
    EXPECT_GE(unix_time, before);
    EXPECT_LE(unix_time, after);
    // The child's main thread id equals its pid, and the faulting address 0x10 is reported
    // unchanged.
    EXPECT_EQ(std::string(rest), fmt::format("signal=0x0000000b address=0x10 thread={}", child));
    EXPECT_TRUE(line.ends_with("\n"));
    // Exactly one line is added.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(CrashHandler, EachOfTheSixSignalsIsRecordedAndKeepsItsDefaultAction) {
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS}) {
        SCOPED_TRACE(signal);
        brivel::test::ScratchFolder scratch;
        const auto crash_log = scratch.path() / "crash.log";
        // raise sends the signal, so there is no faulting address.
        const auto [child, status] = crash_child(crash_log, [signal] { ::raise(signal); });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        // A sent signal has no faulting address.
        EXPECT_TRUE(brivel::test::read_file(crash_log).ends_with(
            fmt::format(" signal={:#010x} address=0x0 thread={}\n", signal, child)));
    }
}

TEST(CrashHandler, AStackOverflowIsRecorded) {
    brivel::test::ScratchFolder scratch;
    const auto crash_log = scratch.path() / "crash.log";
    // Recording this needs the handler to run although the crashing stack is used up.
    const auto [child, status] = crash_child(crash_log, [] { recurse_forever(0); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(brivel::test::read_file(crash_log).find(" signal=0x0000000b address=0x"), std::string::npos);
}

TEST(CrashHandler, AStackOverflowOnAnyThreadIsRecorded) {
    // A thread started by the program after the handler was installed, one started before it, and one started
    // the way the system's libraries start theirs (pthread_create directly).
    const auto cases = {
        +[] { std::thread([] { recurse_forever(0); }).join(); },
        +[] {
            pthread_t thread;
            ::pthread_create(
                &thread, nullptr, +[](void*) -> void* { return recurse_forever(0), nullptr; }, nullptr);
            ::pthread_join(thread, nullptr);
        },
    };
    for (auto crash : cases) {
        brivel::test::ScratchFolder scratch;
        const auto crash_log = scratch.path() / "crash.log";
        const auto [child, status] = crash_child(crash_log, crash);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        const auto text = brivel::test::read_file(crash_log);
        EXPECT_NE(text.find(" signal=0x0000000b address=0x"), std::string::npos) << text;
        // The line names the overflowing thread, not the process's main thread.
        EXPECT_EQ(text.find(fmt::format(" thread={}\n", child)), std::string::npos) << text;
    }

    // A thread that was already running when the handler was installed.
    brivel::test::ScratchFolder scratch;
    const auto crash_log = scratch.path() / "crash.log";
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::atomic<bool> installed{false};
        // The thread spins until the handler is installed, so it is already running at install
        // time and overflows only afterwards.
        std::thread early([&] {
            while (!installed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            recurse_forever(0);
        });
        install_crash_handler(crash_log);
        installed = true;
        early.join();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(brivel::test::read_file(crash_log).find(" signal=0x0000000b address=0x"), std::string::npos);
}

TEST(CrashHandler, OtherSignalsNeverReachTheCrashLog) {
    brivel::test::ScratchFolder scratch;
    const auto crash_log = scratch.path() / "crash.log";
    const auto [child, status] = crash_child(crash_log, [] { ::raise(SIGTRAP); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTRAP);
    // Installing does not create the log, and SIGTRAP is not a handled signal, so no file appears.
    EXPECT_FALSE(std::filesystem::exists(crash_log));
}

TEST(CrashHandler, ACrashLogThatCannotBeOpenedChangesNothing) {
    brivel::test::ScratchFolder scratch;
    const auto crash_log = scratch.path() / "missing folder" / "crash.log";
    const auto [child, status] = crash_child(crash_log, write_to_unmapped_address);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // The handler creates no missing folder, and the crash still ends the child with SIGSEGV.
    EXPECT_FALSE(std::filesystem::exists(crash_log.parent_path()));
}

}  // namespace
}  // namespace brivel::platform
