// One row of the transfer list: an outgoing send to a place or an incoming receive from another PC.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivel/app/state/json_document.hpp"

namespace brivel::app {

// In this order: the values before `Done` are the unfinished ones.
enum class JobStatus : std::uint8_t { Queued, Preparing, Connecting, Transferring, Waiting, Done, Failed, Cancelled };

// "queued", "preparing", ... "cancelled".
std::string_view job_status_name(JobStatus status);
std::optional<JobStatus> job_status_from_name(std::string_view name);
inline bool is_unfinished(JobStatus status) {
    return status < JobStatus::Done;
}

struct Job {
    std::uint64_t id = 0;
    bool incoming = false;
    std::uint64_t peer_id = 0;
    std::string peer_name;
    std::vector<std::filesystem::path> paths;
    std::string title;
    JobStatus status = JobStatus::Queued;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_per_second = 0;
    std::string message;
    bool relay = false;
    std::uint32_t attempts = 0;
    std::uint64_t retry_at = 0;  // whole seconds since 1970; 0 when none

    bool operator==(const Job&) const = default;
};

inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

// The job as its JSON object, fields in declaration order; `invalid_path_text` when a path is not valid UTF-8.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> job_json(const Job& job);

// A status as a string holding its name, or an object whose single key is the name and whose value is null.
[[nodiscard]] std::expected<JobStatus, std::string> read_job_status(const JsonDocument& document,
                                                                    const nlohmann::json::json_pointer& at);

// A job as an object with all 14 fields (other keys ignored) or an array of exactly the 14 values.
[[nodiscard]] std::expected<Job, std::string> read_job(const JsonDocument& document,
                                                       const nlohmann::json::json_pointer& at);

}  // namespace brivel::app
