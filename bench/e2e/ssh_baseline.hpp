// The baselines of the transfer benchmark: rsync and scp over ssh to a private sshd on 127.0.0.1, started
// with a temporary host key and a temporary client key that live in the benchmark's own folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace brivel::bench {

class PrivateSshd {
public:
    // Keys, configuration and logs go into `folder`.
    [[nodiscard]] static std::expected<PrivateSshd, std::string> start(const std::filesystem::path& folder);

    // Copies `source` (a file or a folder) into the folder `target` and returns how long it took.
    [[nodiscard]] std::expected<std::chrono::nanoseconds, std::string> rsync(const std::filesystem::path& source,
                                                                             const std::filesystem::path& target,
                                                                             bool fsync) const;
    [[nodiscard]] std::expected<std::chrono::nanoseconds, std::string> scp(const std::filesystem::path& source,
                                                                           const std::filesystem::path& target) const;

private:
    PrivateSshd(e2e::ChildProcess process, std::filesystem::path folder, unsigned short port)
        : process_(std::move(process)), folder_(std::move(folder)), port_(port) {}

    // The ssh options that reach this server with the client key and nothing of the user's own setup.
    std::vector<std::string> ssh_options(const char* port_flag) const;
    [[nodiscard]] std::expected<std::chrono::nanoseconds, std::string> timed(std::vector<std::string> command) const;

    e2e::ChildProcess process_;
    std::filesystem::path folder_;
    unsigned short port_ = 0;
};

}  // namespace brivel::bench
