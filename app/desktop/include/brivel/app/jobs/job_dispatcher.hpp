// The job dispatcher: a background task that wakes every 500 ms and starts the due outgoing jobs, oldest first,
// never more than one running job per peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/jobs/job_queue.hpp"
#include "brivel/app/state/unix_time.hpp"

namespace brivel::app {

inline constexpr std::chrono::milliseconds dispatcher_pause{500};

// A job the dispatcher marked as preparing, with the cancel flag of its run.
struct DispatchedJob {
    Job job;
    CancelFlag cancel;
};

// Starts a send run of the job; it is not awaited.
using SendJobStarter = std::function<void(Job job, CancelFlag cancel)>;

// Whether the job may start at `now` (whole seconds since 1970): outgoing, and queued or waiting with its retry
// time reached.
bool job_is_due(const Job& job, std::uint64_t now);

// One pass over the locked list: every due job whose peer is free and that has no run going on becomes
// preparing (message emptied, done 0) and gets a fresh cancel flag in `running_jobs`. The queue file is not
// rewritten.
std::vector<DispatchedJob> take_due_jobs(JobList& list, std::uint64_t now);

// One pass: takes the due jobs under the lock, then, with the lock released, starts each in list order.
void dispatch_due_jobs(JobQueue& queue, std::uint64_t now, const SendJobStarter& start);

// The dispatcher: a pass at once, then one after every pause, for as long as it runs.
// `now_unix` tells the time in whole seconds since 1970.
boost::asio::awaitable<void> job_dispatcher_task(JobQueue& queue, SendJobStarter start,
                                                 std::function<std::uint64_t()> now_unix = unix_now);

}  // namespace brivel::app
