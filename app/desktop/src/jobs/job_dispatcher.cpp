/*
 * Starts outgoing jobs that are due, with at most one running job per peer. On each pass, under
 * the list lock, due jobs are marked Preparing and registered with a new cancel flag. The starter
 * callback runs only after the lock is released. A coroutine repeats this forever, pausing
 * dispatcher_pause between passes.
 */
#include "brivel/app/jobs/job_dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/jobs/job_list.hpp"

namespace brivel::app {

bool job_is_due(const Job& job, std::uint64_t now) {
    if (job.incoming) return false;
    // Queued jobs are always due, and Waiting ones once retry_at is reached: retry_at 100 is not
    // due at now 99 but is due at 100; incoming jobs never are.
    return job.status == JobStatus::Queued || (job.status == JobStatus::Waiting && job.retry_at <= now);
}

std::vector<DispatchedJob> take_due_jobs(JobList& list, std::uint64_t now) {
    // The busy list starts with peers that already have a running outgoing job, and each start
    // here adds its peer, so two queued jobs for one peer start on separate passes, in list order.
    std::vector<std::uint64_t> busy = next_busy_peer(list);
    std::vector<DispatchedJob> started;
    for (Job& job : list.jobs) {
        if (!job_is_due(job, now) || std::ranges::find(busy, job.peer_id) != busy.end() ||
            job_is_running(list, job.id)) {
            continue;
        }
        busy.push_back(job.peer_id);
        // The flag is shared by running_jobs and the started job; cancel_job sets it through the
        // map.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        list.running_jobs[job.id] = cancel;
        job.status = JobStatus::Preparing;
        job.message.clear();
        job.done = 0;
        // The copy handed to the starter is taken after the status, message and progress reset.
        started.push_back({job, std::move(cancel)});
    }
    return started;
}

void dispatch_due_jobs(JobQueue& queue, std::uint64_t now, const SendJobStarter& start) {
    std::vector<DispatchedJob> started;
    {
        // The lock ends with this scope, so the starter can take the queue lock itself.
        auto list = queue.list.lock_anyway();
        started = take_due_jobs(*list, now);
    }
    for (auto& [job, cancel] : started) start(std::move(job), std::move(cancel));
}

boost::asio::awaitable<void> job_dispatcher_task(JobQueue& queue, SendJobStarter start,
                                                 std::function<std::uint64_t()> now_unix) {
    // The timer is bound to the executor the coroutine runs on.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (;;) {
        dispatch_due_jobs(queue, now_unix(), start);
        pause.expires_after(dispatcher_pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace brivel::app
