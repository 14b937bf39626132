// "queue.json": the unfinished outgoing jobs, kept across a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/app/jobs/job.hpp"

namespace brivel::app {

inline constexpr std::string_view queue_file_name = "queue.json";
inline constexpr std::string_view queue_log_target = "brivel_durezud_lib::transfers";
inline constexpr std::string_view queue_not_saved_message = "could not save the queue";

// Whether the job belongs in the queue file: outgoing and unfinished.
bool next_persistable_job(const Job& job);

// Writes the persistable jobs, in list order, to the queue file. A failure is logged as a warning and
// otherwise ignored. Callers hold the job list's lock.
void persist_queue(const std::filesystem::path& queue_file, std::span<const Job> jobs);

// The file's content as a list of jobs, exactly as stored.
[[nodiscard]] std::expected<std::vector<Job>, std::string> parse_queue(std::string_view text);

struct LoadedQueue {
    std::vector<Job> jobs;
    std::uint64_t last_job_id = 0;  // the largest loaded id, 0 when none
};

// The stored jobs made ready to run again: each queued, with no speed and no retry time. A missing,
// unreadable or damaged file gives an empty list; the file is not touched.
LoadedQueue load_queue_file(const std::filesystem::path& queue_file);

}  // namespace brivel::app
