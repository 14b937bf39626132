/*
 * Saves and restores the outgoing transfer queue. Only jobs that are not incoming and are still
 * unfinished are written. A job that cannot be turned into JSON stops the whole save, and any save
 * failure is logged rather than returned. Loading treats a missing or unparsable file as an empty
 * queue and resets each job to queued with no speed or retry time.
 */
#include "brivel/app/state/queue_file.hpp"

#include <algorithm>

#include "brivel/app/state/json_record.hpp"
#include "brivel/app/state/state_file.hpp"
#include "brivel/log/log.hpp"

namespace brivel::app {
namespace {

[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> queue_json(std::span<const Job> jobs) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& job : jobs) {
        if (!next_persistable_job(job)) continue;
        auto value = job_json(job);
        if (!value) return std::unexpected(std::move(value.error()));
        list.push_back(std::move(*value));
    }
    return list;
}

}  // namespace

bool next_persistable_job(const Job& job) {
    return !job.incoming && is_unfinished(job.status);
}

void persist_queue(const std::filesystem::path& queue_file, std::span<const Job> jobs) {
    auto list = queue_json(jobs);
    // A conversion error stands in as the write result, so one log line covers both failures.
    auto written = list ? write_state_file(queue_file, *list) : std::unexpected(std::move(list.error()));
    if (!written) log::warn(queue_log_target, queue_not_saved_message, {log::shown("error", written.error())});
}

std::expected<std::vector<Job>, std::string> parse_queue(std::string_view text) {
    return parse_record_list<Job>(text, read_job);
}

LoadedQueue load_queue_file(const std::filesystem::path& queue_file) {
    LoadedQueue loaded;
    auto text = read_state_file(queue_file);
    if (!text) return loaded;
    auto jobs = parse_queue(*text);
    if (!jobs) return loaded;
    loaded.jobs = std::move(*jobs);
    for (auto& job : loaded.jobs) {
        job.status = JobStatus::Queued;
        job.bytes_per_second = 0;
        job.retry_at = 0;
        // The result ends at least as large as every loaded id; ids 3, 9 and 4 raise it to at
        // least 9.
        loaded.last_job_id = std::max(loaded.last_job_id, job.id);
    }
    return loaded;
}

}  // namespace brivel::app
