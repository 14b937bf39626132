/*
 * Operations on the shared job queue. Functions given the JobQueue take its list lock for their
 * whole body, and those given a JobList expect the caller to hold it. Job ids come from a counter
 * that grows by one per push; pushes and cancels rewrite the queue file, progress updates do not.
 * running_jobs maps job ids to cancel flags and is used both to find busy peers and to signal
 * cancellation.
 */
#include "brivel/app/jobs/job_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brivel/app/state/queue_file.hpp"

namespace brivel::app {
namespace {

Job* find_in(JobList& list, std::uint64_t id) {
    auto it = std::ranges::find(list.jobs, id, &Job::id);
    return it == list.jobs.end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t push_job(JobQueue& queue, Job job) {
    auto list = queue.list.lock_anyway();
    // Pre-increment gives the new job the next number, for example last_job_id 7 gives id 8, and
    // the same value is returned.
    job.id = ++list->last_job_id;
    list->jobs.push_back(std::move(job));
    persist_queue(queue.file, list->jobs);
    return list->last_job_id;
}

std::vector<Job> snapshot_jobs(JobQueue& queue) {
    auto list = queue.list.lock_anyway();
    // The copy is reversed, so the job pushed last comes first.
    return {list->jobs.rbegin(), list->jobs.rend()};
}

std::optional<Job> find_job_by_id(JobQueue& queue, std::uint64_t id) {
    auto list = queue.list.lock_anyway();
    const Job* job = find_in(*list, id);
    // A copy is returned so it stays valid after the lock is released.
    return job != nullptr ? std::optional<Job>(*job) : std::nullopt;
}

bool update_job(JobQueue& queue, std::uint64_t id, const std::function<void(Job&)>& change) {
    auto list = queue.list.lock_anyway();
    Job* job = find_in(*list, id);
    // An unknown id returns false without calling change; the change is never written to the queue
    // file here.
    if (job == nullptr) return false;
    change(*job);
    return true;
}

void cancel_job(JobQueue& queue, std::uint64_t id) {
    auto list = queue.list.lock_anyway();
    // The flag is set whenever the job is running, even if the job is incoming or finished below.
    if (auto running = list->running_jobs.find(id); running != list->running_jobs.end()) running->second->store(true);
    Job* job = find_in(*list, id);
    // Incoming and finished jobs keep their status and are not written.
    if (job == nullptr || job->incoming || !is_unfinished(job->status)) return;
    job->status = JobStatus::Cancelled;
    job->message.clear();
    job->bytes_per_second = 0;
    persist_queue(queue.file, list->jobs);
}

std::vector<std::uint64_t> peer_outgoing_job_ids(std::span<const Job> jobs, std::uint64_t peer_id) {
    std::vector<std::uint64_t> ids;
    for (const Job& job : jobs) {
        if (!job.incoming && job.peer_id == peer_id) ids.push_back(job.id);
    }
    return ids;
}

void cancel_peer_jobs(JobQueue& queue, std::uint64_t peer_id) {
    // Ids are taken from a snapshot, then each is cancelled under its own lock, so jobs pushed in
    // between are not included.
    const auto ids = peer_outgoing_job_ids(snapshot_jobs(queue), peer_id);
    for (std::uint64_t id : ids) cancel_job(queue, id);
}

std::string job_title_from_names(std::span<const std::string> names) {
    // No names give "files", one gives that name, three give "first and 2 more".
    if (names.empty()) return "files";
    if (names.size() == 1) return names.front();
    return fmt::format("{} and {} more", names.front(), names.size() - 1);
}

bool job_is_running(const JobList& list, std::uint64_t id) {
    return list.running_jobs.contains(id);
}

std::vector<std::uint64_t> next_busy_peer(const JobList& list) {
    std::vector<std::uint64_t> busy;
    for (const Job& job : list.jobs) {
        // Only outgoing running jobs count; the caller holds the list lock.
        if (!job.incoming && job_is_running(list, job.id)) busy.push_back(job.peer_id);
    }
    return busy;
}

std::function<void(std::uint64_t done, std::uint64_t total)> manifest_progress_into_job(JobQueue& queue,
                                                                                        std::uint64_t id) {
    // The queue is captured by reference, so the callback must not outlive it.
    return [&queue, id](std::uint64_t done, std::uint64_t total) {
        update_job(queue, id, [&](Job& job) {
            job.done = done;
            job.total = total;
        });
    };
}

}  // namespace brivel::app
