/*
 * Mirrors an incoming transfer's progress in the job list. The first report pushes a job and keeps
 * its id in the context. Later reports change done and speed only when the rate meter yields a
 * speed.
 */
#include "brivel/app/receive/incoming_progress.hpp"

#include <fmt/format.h>

#include "brivel/app/jobs/job_list.hpp"

namespace brivel::app {
namespace {

Job new_incoming_job(const IncomingProgressContext& context, const IncomingProgress& progress) {
    return Job{
        .incoming = true,
        .peer_id = context.sender_id,
        .peer_name = context.known_name.value_or(progress.sender_name),
        .title = progress.file_count == 1 ? progress.first_file_name : fmt::format("{} files", progress.file_count),
        .status = JobStatus::Transferring,
        .total = progress.total,
        .relay = context.relay,
    };
}

}  // namespace

void report_incoming_progress(JobQueue& queue, IncomingProgressContext& context, const IncomingProgress& progress,
                              transfer::RateMeter::Clock::time_point now) {
    if (!context.job_id) context.job_id = push_job(queue, new_incoming_job(context, progress));
    const auto speed = context.meter.update(progress.done, progress.total, now);
    if (!speed) return;
    update_job(queue, *context.job_id, [&](Job& job) {
        job.done = progress.done;
        job.bytes_per_second = *speed;
    });
}

}  // namespace brivel::app
