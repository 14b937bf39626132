// Progress of a receive in the job list: the first report creates the incoming job, every report may write
// its done count and speed, as the rate meter allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brivel/app/jobs/job_queue.hpp"
#include "brivel/transfer/rate_meter.hpp"

namespace brivel::app {

// Kept by the receive task across its reports.
struct IncomingProgressContext {
    std::optional<std::uint64_t> job_id;    // unset before the first report
    std::optional<std::string> known_name;  // the sender's name as this PC knows it, if it does
    std::uint64_t sender_id = 0;
    bool relay = false;
    transfer::RateMeter meter;
};

struct IncomingProgress {
    std::string sender_name;      // as the offer gave it
    std::string first_file_name;  // the first offered file's relative name
    std::size_t file_count = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

void report_incoming_progress(JobQueue& queue, IncomingProgressContext& context, const IncomingProgress& progress,
                              transfer::RateMeter::Clock::time_point now = transfer::RateMeter::Clock::now());

}  // namespace brivel::app
