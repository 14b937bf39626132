// The job list of the application state: every job of this run, the running send jobs with their cancel
// flags, and the last job ID given out, behind one lock; with the path of the queue file that mirrors it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "brivel/app/jobs/job.hpp"
#include "brivel/async/guarded.hpp"

namespace brivel::app {

// Shared between the job list and a running send job; set to ask the job to stop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct JobList {
    std::vector<Job> jobs;                             // in the order added, oldest first
    std::map<std::uint64_t, CancelFlag> running_jobs;  // by job ID
    std::uint64_t last_job_id = 0;
};

struct JobQueue {
    JobQueue(std::filesystem::path queue_file, JobList loaded) : file(std::move(queue_file)), list(std::move(loaded)) {}

    const std::filesystem::path file;  // "queue.json"
    async::Guarded<JobList> list;
};

}  // namespace brivel::app
