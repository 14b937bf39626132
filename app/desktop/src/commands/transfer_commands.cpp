/*
 * Commands for outgoing transfers and the transfer history, working on the shared job queue. All
 * of them except notification first require an unlocked app state. send adds one queued job per
 * chosen place; retry and cancel act on a single job by id; clear_finished drops finished jobs;
 * listing returns a newest-first snapshot. Each change to a job is made while holding the list
 * lock. history reads the signed history file, keeps the lines that parse and replies newest
 * first, up to a limit.
 */
#include "brivel/app/commands/transfer_commands.hpp"

#include <algorithm>

#include "brivel/app/commands/place_commands.hpp"
#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/platform/file_io.hpp"
#include "brivel/platform/utf8.hpp"
#include "brivel/security/security_error.hpp"
#include "brivel/transfer/path_text.hpp"

namespace brivel::app::commands {
namespace {

// Returns the first job with this id, or null; the pointer is usable only while the caller holds
// the list lock.
Job* first_job_with_id(JobList& list, std::uint64_t id) {
    auto it = std::ranges::find(list.jobs, id, &Job::id);
    return it == list.jobs.end() ? nullptr : &*it;
}

// Only outgoing jobs that are queued, waiting, failed or cancelled can be retried; preparing,
// connecting, transferring and done jobs are left alone.
bool can_retry(const Job& job) {
    return !job.incoming && (job.status == JobStatus::Queued || job.status == JobStatus::Waiting ||
                             job.status == JobStatus::Failed || job.status == JobStatus::Cancelled);
}

std::string audit_error(platform::IoError error) {
    // Wraps an I/O error as an audit security error and returns its display text.
    return security::SecurityError(security::SecurityError::Audit{std::move(error)}).display();
}

}  // namespace

std::expected<std::vector<Chosen>, std::string> describe_paths(AppState& state,
                                                               std::span<const std::filesystem::path> paths) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    return chosen_from_paths(paths);
}

std::expected<void, std::string> send(AppState& state, std::span<const std::string> place_ids,
                                      std::span<const std::filesystem::path> paths) {
    // The unlock error already has this function's return type, so it is passed back as it is.
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    // An empty path list is refused before any place lookup.
    if (paths.empty()) return std::unexpected(std::string(nothing_to_send_text));
    auto places = find_place(state, place_ids);
    if (!places) return std::unexpected(std::move(places.error()));
    // A lookup can succeed with no places at all, and that case gets its own error text.
    if (places->empty()) return std::unexpected(std::string(no_place_text));

    std::vector<std::string> names;
    names.reserve(paths.size());
    // The title is built once from the display names, for example "a.txt" and "b" give "a.txt and
    // 1 more", and every job created below shares it.
    for (const auto& path : paths) names.push_back(transfer::path_display_name(path));
    const std::string title = job_title_from_names(names);

    // Each place gets its own queued job with the same paths and title; push_job gives each one an
    // id and writes the queue file.
    for (Place& place : *places) {
        Job job;
        job.incoming = false;
        job.peer_id = place.device_id;
        // The place is not used after this, so its name is moved rather than copied.
        job.peer_name = std::move(place.name);
        job.paths.assign(paths.begin(), paths.end());
        job.title = title;
        job.status = JobStatus::Queued;
        push_job(state.jobs, std::move(job));
    }
    return {};
}

std::expected<std::vector<Job>, std::string> list_transfers(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    return snapshot_jobs(state.jobs);
}

std::expected<void, std::string> cancel_transfer(AppState& state, std::uint64_t id) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    // Cancelling an unknown id still reports success.
    cancel_job(state.jobs, id);
    return {};
}

std::expected<void, std::string> retry_transfer(AppState& state, std::uint64_t id) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    // The lock is held from lookup to reset, so the dispatcher, which takes the same lock, cannot
    // start the job halfway through the change.
    auto list = state.jobs.list.lock_anyway();
    Job* job = first_job_with_id(*list, id);
    // Unknown or non-retriable ids return success without changing anything.
    if (job == nullptr || !can_retry(*job)) return {};
    const bool was_queued = job->status == JobStatus::Queued;
    job->status = JobStatus::Queued;
    job->message.clear();
    // With status Queued the job is due at the dispatcher's next pass whatever its retry_at, and
    // its attempt count starts again from zero.
    job->attempts = 0;
    job->retry_at = 0;
    // The queue file is rewritten only when the status actually changed from something other than
    // Queued.
    if (!was_queued) persist_queue(state.jobs.file, list->jobs);
    return {};
}

std::expected<void, std::string> clear_finished(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    auto list = state.jobs.list.lock_anyway();
    // Every job whose status is not unfinished is removed, incoming ones included.
    std::erase_if(list->jobs, [](const Job& job) { return !is_unfinished(job.status); });
    persist_queue(state.jobs.file, list->jobs);
    return {};
}

// No unlock check here; only incoming jobs are returned, so an outgoing id gives nullopt just like
// an unknown one.
std::optional<Job> notification(AppState& state, std::uint64_t id) {
    auto job = find_job_by_id(state.jobs, id);
    if (!job || !job->incoming) return std::nullopt;
    return job;
}

std::expected<std::vector<TransferRecord>, std::string> history(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    auto bytes = platform::read_file_if_exists(state.history_path);
    // The outer result carries a read error, while an empty inner value means the file does not
    // exist yet, which gives an empty history.
    if (!bytes) return std::unexpected(audit_error(platform::IoError::from(bytes.error())));
    if (!*bytes) return std::vector<TransferRecord>{};
    // The bytes are viewed as characters without a copy; the view lives only as long as bytes.
    const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    // One invalid byte anywhere fails the whole request instead of skipping just its line.
    if (!platform::is_valid_utf8(text))
        return std::unexpected(audit_error({std::string(invalid_utf8_stream_text), {}}));

    std::vector<TransferRecord> records = read_history(text);
    // Records are appended oldest first, so reversing and then truncating keeps the newest
    // history_reply_limit records, newest first.
    std::ranges::reverse(records);
    if (records.size() > history_reply_limit) records.resize(history_reply_limit);
    return records;
}

}  // namespace brivel::app::commands
