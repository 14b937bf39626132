// Recording fatal signals. A SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS appends one line to the crash
// log ("crash.log" in the data directory) and then takes its default action, so that the process ends as it
// would have (with a core dump where the system keeps them). Other signals never reach the crash log. The
// handler runs on an alternate signal stack, so a stack overflow is recorded too: every thread of a program that
// links the handler gets one as it starts, whoever starts it, and the thread that installs the handler gets one
// then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace brivel::platform {

inline constexpr std::string_view crash_log_file_name = "crash.log";

// What one crash line records.
struct CrashFacts {
    std::uint64_t unix_time = 0;  // whole seconds since 1970
    int signal = 0;               // the signal number
    std::uintptr_t address = 0;   // the faulting address; 0 for a signal that was sent rather than caused
    std::uint64_t thread = 0;     // the kernel's ID of the thread that received the signal
};

// Room for the longest crash line.
inline constexpr std::size_t crash_line_capacity = 128;

// Writes "unix_time=1741340465 signal=0x0000000b address=0x7ffd1c3a0ff8 thread=4242" and a line feed into
// `out` and returns its length. Safe inside a signal handler: no allocation, no lock.
std::size_t format_crash_line(const CrashFacts& facts, std::span<char, crash_line_capacity> out) noexcept;

// Remembers the crash log's path for the whole process (a later call keeps the first path), gives the calling
// thread an alternate signal stack and installs the handler for the six signals. A path too long for the
// system is never written.
void install_crash_handler(const std::filesystem::path& crash_log);

// An alternate signal stack for the calling thread while this object lives, so that the crash handler can run
// after the thread's own stack overflowed. Every thread started in the program holds one for its whole life; a
// thread that already has an alternate stack keeps it and this object does nothing.
class CrashSignalStack {
public:
    CrashSignalStack();
    CrashSignalStack(const CrashSignalStack&) = delete;
    CrashSignalStack& operator=(const CrashSignalStack&) = delete;
    ~CrashSignalStack();

private:
    void* memory_ = nullptr;
};

}  // namespace brivel::platform
