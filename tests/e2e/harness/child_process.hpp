// A helper program run as a child process: its standard output is read line by line (servers print the
// addresses they bound there), lines can be written to its standard input, its standard error goes to a file.
// The child is stopped with SIGTERM and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::e2e {

class ChildProcess {
public:
    // Starts `arguments[0]` (looked up on PATH when it has no slash); inside the named network namespace
    // when one is given. Standard error is appended to `error_log`, or dropped when it is empty.
    [[nodiscard]] static std::expected<ChildProcess, std::string> start(
        std::vector<std::string> arguments, const std::filesystem::path& error_log = {},
        const std::optional<std::string>& network_namespace = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of standard output without its line feed; nullopt when the output ended or nothing came
    // within `limit` (scaled by `test::ready_limit`).
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Writes the text and a line feed to the child's standard input; false when that fails.
    bool write_line(std::string_view line);
    // Closes the child's standard input and waits at most `limit` (scaled by `test::ready_limit`) for it to end
    // by itself; then stops it.
    void finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits for the child; safe to call twice.
    void stop();
    // Ends the child at once with SIGKILL, as a crash or a power cut ends a program (nothing of it runs
    // after), and waits for it; safe to call twice.
    void kill();

private:
    ChildProcess(pid_t pid, int output, int input) : pid_(pid), output_(output), input_(input) {}

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string pending_;
};

// Runs a program (looked up on PATH when it has no slash) to its end, its standard output and error appended
// to `output_log` (dropped when empty); whether it ended with status 0.
bool run_to_end(std::vector<std::string> arguments, const std::filesystem::path& output_log = {});

// A UDP port on 127.0.0.1 that was free a moment ago (for programs that cannot be told to pick one).
unsigned short free_udp_port();
unsigned short free_tcp_port();

}  // namespace brivel::e2e
