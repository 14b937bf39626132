// What a running PC holds of the machine: its open file descriptors and its resident memory, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace brivel::e2e {

struct PcResources {
    std::size_t fds = 0;
    std::uint64_t rss_kib = 0;
    std::uint64_t heap_bytes = 0;  // in use, when asked for (0 otherwise)
};

inline PcResources resources_of(pid_t pid) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    PcResources resources;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(proc / "fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++resources.fds;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) resources.rss_kib = std::stoull(line.substr(6));
    }
    return resources;
}

inline std::string describe(const PcResources& resources) {
    if (resources.heap_bytes == 0) return fmt::format("{} fds, {} KiB resident", resources.fds, resources.rss_kib);
    return fmt::format("{} fds, {} KiB resident, {} KiB heap in use", resources.fds, resources.rss_kib,
                       resources.heap_bytes / 1024);
}

}  // namespace brivel::e2e
