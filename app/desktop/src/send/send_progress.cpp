/*
 * Feeds the bytes done so far into the rate meter. Only when the meter yields a speed are done and
 * that speed written onto the job. The first call starts the meter at the count it is given.
 */
#include "brivel/app/send/send_progress.hpp"

#include "brivel/app/jobs/job_list.hpp"

namespace brivel::app {

void update_job_progress(transfer::RateMeter& meter, JobQueue& queue, std::uint64_t job_id, std::uint64_t done,
                         std::uint64_t total, transfer::RateMeter::Clock::time_point now) {
    if (!meter.started()) meter.start(done, now);
    const auto speed = meter.update(done, total, now);
    if (!speed) return;
    update_job(queue, job_id, [&](Job& job) {
        job.done = done;
        job.bytes_per_second = *speed;
    });
}

}  // namespace brivel::app
