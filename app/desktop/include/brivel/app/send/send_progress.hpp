// Progress of a send run in the job list: the bytes counted as delivered and the speed, written as the rate
// meter allows (about every 300 ms, and always once done reaches total).
#pragma once

#include <cstdint>

#include "brivel/app/jobs/job_queue.hpp"
#include "brivel/transfer/rate_meter.hpp"

namespace brivel::app {

// Starts the meter at its first call (the bytes already held do not count as speed); when the update is
// written, sets the job's done and bytesPerSecond (not its total). A job no longer in the list is left alone.
void update_job_progress(transfer::RateMeter& meter, JobQueue& queue, std::uint64_t job_id, std::uint64_t done,
                         std::uint64_t total,
                         transfer::RateMeter::Clock::time_point now = transfer::RateMeter::Clock::now());

}  // namespace brivel::app
