/*
 * Turns the end of a receive into what the user sees: the job in the shared queue gets its final
 * status and message, a history record is appended, and a completed receive also shows a toast.
 * Both record functions read the job before changing it. An interrupted receive goes through the
 * failed path with its own text.
 */
#include "brivel/app/receive/receive_record.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/jobs/transfer_record.hpp"
#include "brivel/app/state/device_id.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "brivel/transfer/path_text.hpp"
#include "brivel/transfer/safe_names.hpp"

namespace brivel::app {
namespace {

// Changes the job under the list's lock and rewrites the queue file when its status changed.
void finish_job(JobQueue& queue, std::uint64_t id, const std::function<void(Job&)>& change) {
    // A job id that is no longer in the list is ignored, so nothing is changed or written.
    auto list = queue.list.lock_anyway();
    auto job = std::ranges::find(list->jobs, id, &Job::id);
    if (job == list->jobs.end()) return;
    const JobStatus before = job->status;
    change(*job);
    if (job->status != before) persist_queue(queue.file, list->jobs);
}

TransferRecord base_record(const ReceiveSummary& summary, const std::optional<Job>& job) {
    // The duration is clamped at zero when the clock reads earlier than the recorded start;
    // otherwise the unsigned subtraction would wrap. With start 100 and now 95, the duration is 0.
    const std::uint64_t now = unix_now();
    return TransferRecord{
        .peer_device_id = summary.from,
        .peer_name = job ? job->peer_name : format_device_id(summary.from),
        .sent = false,
        .started_unix_secs = summary.started_unix_secs,
        .duration_secs = now > summary.started_unix_secs ? now - summary.started_unix_secs : 0,
        .route = std::string(summary.relay ? route_relay : route_direct),
        .folder = transfer::path_to_string(summary.receive_folder),
    };
}

}  // namespace

std::string completed_receive_text(const IncomingTransfer& transfer) {
    // Only the count and the first file's reason are shown: three unsaved files give "3 file(s)
    // not saved: " followed by the first file's reason.
    if (transfer.not_saved.empty()) return std::string(received_verified_text);
    return fmt::format("{} file(s) not saved: {}", transfer.not_saved.size(), transfer.not_saved.front().reason);
}

std::string interrupted_receive_text(const transfer::TransferError& error) {
    return fmt::format("interrupted: {}. It will continue if sent again.", error.display());
}

void record_completed_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                              const IncomingTransfer& transfer) {
    // A receive counts as done only when every planned file was saved; a single unsaved file makes
    // the job Failed.
    const bool ok = transfer.not_saved.empty();
    const std::string message = completed_receive_text(transfer);
    std::vector<std::string> names;
    names.reserve(transfer.plans.size());
    for (const auto& plan : transfer.plans) names.push_back(transfer::shown_offered_name(plan.name));

    // The job is read before finish_job, so the history uses the job as it stood. Without a job,
    // the peer name falls back to the formatted device id.
    const auto job = find_job_by_id(app.state.jobs, job_id);
    finish_job(app.state.jobs, job_id, [&](Job& changed) {
        changed.status = ok ? JobStatus::Done : JobStatus::Failed;
        // done is set to the full total, so progress shows complete even when some files were not
        // saved.
        changed.done = transfer.total;
        changed.bytes_per_second = 0;
        changed.title = job_title_from_names(names);
        changed.message = message;
    });

    TransferRecord record = base_record(summary, job);
    record.file_count = static_cast<std::uint32_t>(names.size());
    record.files = std::move(names);
    record.bytes = transfer.total;
    record.ok = ok;
    record.message = message;
    append_history_record(app.state, std::move(record));

    if (app.toast != nullptr) app.toast->show_transfer_toast(job_id);
}

void record_interrupted_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                                const transfer::TransferError& error) {
    record_failed_receive(app, job_id, summary, interrupted_receive_text(error));
}

void record_failed_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                           const std::string& message) {
    const auto job = find_job_by_id(app.state.jobs, job_id);
    finish_job(app.state.jobs, job_id, [&](Job& changed) {
        changed.status = JobStatus::Failed;
        changed.bytes_per_second = 0;
        changed.message = message;
    });

    TransferRecord record = base_record(summary, job);
    if (job) {
        // A failed receive lists the job's title instead of file names and takes the job's total
        // as its bytes; without a job, this code leaves both unset.
        record.files = {job->title};
        record.bytes = job->total;
    }
    record.file_count = 0;
    record.ok = false;
    record.message = message;
    append_history_record(app.state, std::move(record));
}

}  // namespace brivel::app
