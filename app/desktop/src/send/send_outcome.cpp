/*
 * Ends a send run. It decides the job's final status from the attempt's outcome and the cancel
 * flag, writes that status onto the job under the queue lock, and removes the job from
 * running_jobs. For finished or failed runs it also appends a history record. A retryable failure
 * puts the job back to waiting, with a delay that grows before its next attempt.
 */
#include "brivel/app/send/send_outcome.hpp"

#include <algorithm>
#include <optional>

#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/log/log.hpp"
#include "brivel/transfer/path_text.hpp"

namespace brivel::app {
namespace {

using transfer::FailureKind;

constexpr std::uint64_t retry_step_secs = 10;
constexpr std::uint64_t longest_retry_delay_secs = 60;

void write_outcome(Job& job, const SendOutcome& outcome, JobStatus status, std::uint64_t now) {
    job.bytes_per_second = 0;
    job.status = status;
    switch (status) {
        case JobStatus::Done:
            job.done = job.total;
            job.message = delivered_text;
            break;
        case JobStatus::Waiting:
            job.attempts += 1;
            // attempts is counted up first, so the first retry waits 10 s, the third 30 s, and
            // every retry from the sixth on waits 60 s.
            job.retry_at = now + retry_delay_secs(job.attempts);
            job.message = outcome.error().text;
            break;
        case JobStatus::Failed:
            job.message = outcome.error().text;
            break;
        default:  // cancelled: the message stays
            break;
    }
}

// Writes the outcome onto the job; the status it ended with, or nothing when the job is gone.
std::optional<JobStatus> record_outcome(JobQueue& queue, std::uint64_t id, const SendOutcome& outcome, JobStatus status,
                                        std::uint64_t now) {
    auto list = queue.list.lock_anyway();
    auto job = std::ranges::find(list->jobs, id, &Job::id);
    if (job == list->jobs.end()) return std::nullopt;
    const JobStatus before = job->status;
    write_outcome(*job, outcome, status, now);
    if (job->status != before) persist_queue(queue.file, list->jobs);
    return job->status;
}

}  // namespace

// Grows by 10 s per attempt up to a cap of 60 s: 2 attempts give 20, 9 attempts give min(90, 60) =
// 60, and 0 attempts give 0.
std::uint64_t retry_delay_secs(std::uint32_t attempts) {
    return std::min(retry_step_secs * attempts, longest_retry_delay_secs);
}

JobStatus ending_status(const SendOutcome& outcome, bool cancel_set) {
    if (outcome) return JobStatus::Done;
    // A set cancel flag turns any failure, even a retryable one, into Cancelled, while a
    // successful outcome stays Done.
    if (cancel_set || outcome.error().kind == FailureKind::Cancelled) return JobStatus::Cancelled;
    return outcome.error().kind == FailureKind::Retry ? JobStatus::Waiting : JobStatus::Failed;
}

TransferRecord send_history_record(const Job& job, std::uint64_t started, std::uint64_t now) {
    TransferRecord record;
    record.peer_device_id = job.peer_id;
    record.peer_name = job.peer_name;
    record.sent = true;
    record.started_unix_secs = started;
    // A clock that went back makes the duration 0 instead of wrapping around.
    record.duration_secs = now >= started ? now - started : 0;
    for (const auto& path : job.paths) record.files.push_back(transfer::path_display_name(path));
    record.file_count = static_cast<std::uint32_t>(job.paths.size());
    record.bytes = job.total;
    record.route = job.relay ? route_relay : route_direct;
    record.ok = job.status == JobStatus::Done;
    record.message = job.message;
    return record;
}

void finish_send_run(AppState& state, const Job& run_job, const std::atomic<bool>& cancel, const SendOutcome& outcome,
                     std::uint64_t started, std::uint64_t now) {
    const JobStatus status = ending_status(outcome, cancel.load());
    // ended is empty when the job has left the list; it then fails both checks below and gets no
    // history record.
    const auto ended = record_outcome(state.jobs, run_job.id, outcome, status, now);
    // Erased even when the job has left the list.
    state.jobs.list.lock_anyway()->running_jobs.erase(run_job.id);

    if (status == JobStatus::Waiting) {
        log::info(transfers_log_target, retry_log_message,
                  {log::shown("peer", run_job.peer_id), log::shown("error", outcome.error().text)});
    }
    if (ended != JobStatus::Done && ended != JobStatus::Failed) return;
    // Read back after record_outcome so the record carries the message and total just written.
    if (auto job = find_job_by_id(state.jobs, run_job.id)) {
        append_history_record(state, send_history_record(*job, started, now));
    }
}

}  // namespace brivel::app
