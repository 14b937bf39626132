// The operations of the job list. Each takes the list's lock for its whole duration (a lock left broken by a
// holder that ended abnormally is taken all the same) and waits for nothing else while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/jobs/job_queue.hpp"

namespace brivel::app {

// Gives the job the next ID, appends it, rewrites the queue file and returns the ID.
std::uint64_t push_job(JobQueue& queue, Job job);

// Copies of all jobs, newest first.
std::vector<Job> snapshot_jobs(JobQueue& queue);

// A copy of the job with that ID.
std::optional<Job> find_job_by_id(JobQueue& queue, std::uint64_t id);

// Applies `change` to the job with that ID under the lock; a job no longer in the list is left alone.
// Returns whether the job was there. The queue file is not rewritten.
bool update_job(JobQueue& queue, std::uint64_t id, const std::function<void(Job&)>& change);

// Sets the running job's cancel flag, if any; an unfinished outgoing job becomes cancelled at once (message
// emptied, no speed) and the queue file is rewritten. Incoming and finished jobs keep their status.
void cancel_job(JobQueue& queue, std::uint64_t id);

// The IDs of the outgoing jobs for that PC, in list order.
std::vector<std::uint64_t> peer_outgoing_job_ids(std::span<const Job> jobs, std::uint64_t peer_id);

// Cancels every outgoing job for that PC, each with its own taking of the lock.
void cancel_peer_jobs(JobQueue& queue, std::uint64_t peer_id);

// "files" for no names, the name for one, "<first> and <n> more" for more.
std::string job_title_from_names(std::span<const std::string> names);

// Whether a send run of that job has started and not yet ended.
bool job_is_running(const JobList& list, std::uint64_t id);

// The peer IDs of the outgoing jobs whose runs are going on.
std::vector<std::uint64_t> next_busy_peer(const JobList& list);

// The hashing progress of a send manifest, written into the job's done and total.
std::function<void(std::uint64_t done, std::uint64_t total)> manifest_progress_into_job(JobQueue& queue,
                                                                                        std::uint64_t id);

}  // namespace brivel::app
