// A brivel-test-pc program driven through its standard input: one test PC in a process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace brivel::e2e {

// A job as brivel-test-pc reports it when it ended. Times are nanoseconds of the monotonic clock that all
// processes share (0: the status was never seen).
struct EndedJob {
    std::uint64_t id = 0;
    std::string status;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool relay = false;
    std::uint64_t preparing_at = 0;
    std::uint64_t connecting_at = 0;
    std::uint64_t transferring_at = 0;
    std::uint64_t ended_at = 0;
    std::string message;
};

// One job of the PC's list, as "jobs" gives it.
struct ListedJob {
    std::uint64_t id = 0;
    bool incoming = false;
    std::string status;    // the status's name
    bool running = false;  // a send run holds the job
    std::uint32_t attempts = 0;
    std::uint64_t retry_at = 0;
    std::string path;  // the first chosen path; empty for an incoming job
    std::string title;
};

// A job just queued, and when.
struct QueuedJob {
    std::uint64_t id = 0;
    std::uint64_t queued_at = 0;
};

class PcProcess {
public:
    // Starts `program` on `folder` (inside the network namespace when given) and waits until it registered.
    [[nodiscard]] static std::expected<PcProcess, std::string> start(
        const std::filesystem::path& program, const std::filesystem::path& folder,
        const std::optional<std::string>& network_namespace = {}, std::vector<std::string> extra_arguments = {});

    std::uint64_t id() const { return id_; }
    const std::string& password() const { return password_; }
    pid_t pid() const { return process_.pid(); }
    // The folder it was started on (its data directory, logs and received files lie below).
    const std::filesystem::path& folder() const { return folder_; }
    // Where the PC's received files go.
    std::filesystem::path receive_dir() const { return folder_ / "pc" / "received"; }

    [[nodiscard]] std::expected<void, std::string> save_place(std::uint64_t id, const std::string& number);
    [[nodiscard]] std::expected<QueuedJob, std::string> send(std::uint64_t peer,
                                                             const std::vector<std::filesystem::path>& paths);
    [[nodiscard]] std::expected<EndedJob, std::string> wait(std::uint64_t job, std::chrono::seconds limit);
    // The first `count` incoming jobs that ended, oldest first.
    [[nodiscard]] std::expected<std::vector<EndedJob>, std::string> incoming(std::size_t count,
                                                                             std::chrono::seconds limit);
    // Cancels the job, or queues it again, as the interface does; retrying answers the command's error text.
    [[nodiscard]] std::expected<void, std::string> cancel(std::uint64_t job);
    [[nodiscard]] std::expected<void, std::string> retry(std::uint64_t job);
    // The bytes the PC's heap holds, once the allocator gave what it kept free back to the system.
    [[nodiscard]] std::expected<std::uint64_t, std::string> heap_in_use();
    // Every job of the PC's list, oldest first.
    [[nodiscard]] std::expected<std::vector<ListedJob>, std::string> jobs();
    // Asks the program to quit and waits for it.
    void quit();
    // Ends the program at once with SIGKILL and waits for it.
    void kill() { process_.kill(); }

private:
    PcProcess(ChildProcess process, std::filesystem::path folder, std::uint64_t id, std::string password)
        : process_(std::move(process)), folder_(std::move(folder)), id_(id), password_(std::move(password)) {}

    [[nodiscard]] std::expected<std::string, std::string> ask(const std::string& command,
                                                              std::chrono::milliseconds limit);

    ChildProcess process_;
    std::filesystem::path folder_;
    std::uint64_t id_ = 0;
    std::string password_;
};

// One "ended ..." line of brivel-test-pc.
std::optional<EndedJob> parse_ended_job(const std::string& line);

}  // namespace brivel::e2e
