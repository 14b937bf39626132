/*
 * Tests dispatch_due_jobs. It takes due outgoing jobs from the locked job list, marks each
 * Preparing with a fresh cancel flag stored in running_jobs, and passes each to a start callback
 * once the lock is released. The Dispatcher fixture's pass() records what a pass started and keeps
 * each flag, and end_run() does what the end of a run does: it sets the outcome and removes the
 * run entry. The tests show that a job starts only while its peer has no run entry and only if it
 * is Queued, or Waiting with its retry time reached. job_dispatcher_task makes such a pass at once
 * when it starts.
 */
#include "brivel/app/jobs/job_dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::app {
namespace {

constexpr std::uint64_t place_a = 111111111;
constexpr std::uint64_t place_b = 222222222;
constexpr std::uint64_t now = 1'700'000'000;

Job outgoing_job(std::uint64_t peer, JobStatus status = JobStatus::Queued) {
    return Job{.peer_id = peer, .paths = {"/data/a.txt"}, .title = "a.txt", .status = status};
}

class Dispatcher : public ::testing::Test {
protected:
    // One pass; the IDs of the jobs it started, in the order started.
    std::vector<std::uint64_t> pass(std::uint64_t at = now) {
        std::vector<std::uint64_t> ids;
        // The callback receives the job by value together with its flag. The stored job can then
        // be read back under the lock to compare with what the run was given.
        dispatch_due_jobs(queue, at, [&](Job job, CancelFlag cancel) {
            EXPECT_FALSE(cancel->load());
            // The lock is released before the runs start: this would wait for ever otherwise.
            EXPECT_EQ(find_job_by_id(queue, job.id)->status, JobStatus::Preparing);
            ids.push_back(job.id);
            // Storing the flag keeps it alive, so later checks can see whether cancel_job set it.
            started.push_back({std::move(job), std::move(cancel)});
        });
        return ids;
    }

    // What the end of a send run does to the list.
    void end_run(std::uint64_t id, JobStatus outcome) {
        // lock_anyway takes the list lock even when it was marked broken.
        auto list = queue.list.lock_anyway();
        for (auto& job : list->jobs) {
            if (job.id == id) job.status = outcome;
        }
        // Removing the run entry is what frees the peer, and a job queued again, for the next
        // pass.
        list->running_jobs.erase(id);
    }

    Job job(std::uint64_t id) { return find_job_by_id(queue, id).value(); }

    test::ScratchFolder folder;
    JobQueue queue{folder / "queue.json", JobList{}};
    std::vector<DispatchedJob> started;
};

TEST_F(Dispatcher, StartsTheOlderJobOfAPeerAndJobsOfOtherPeersInTheSamePass) {
    const auto a1 = push_job(queue, outgoing_job(place_a));
    const auto a2 = push_job(queue, outgoing_job(place_a));
    const auto b1 = push_job(queue, outgoing_job(place_b));
    // a1 and b1 start in the same pass, in push order. a2 stays Queued because a1, of the same
    // peer, now has a run.
    EXPECT_EQ(pass(), (std::vector<std::uint64_t>{a1, b1}));
    EXPECT_EQ(job(a2).status, JobStatus::Queued);
    // Nothing changes between the passes, so the second pass finds a1 still running and starts
    // nothing.
    EXPECT_TRUE(pass().empty());

    end_run(a1, JobStatus::Done);
    EXPECT_EQ(pass(), (std::vector<std::uint64_t>{a2}));
}

TEST_F(Dispatcher, StartingMarksTheJobPreparingAndGivesItAFreshFlag) {
    Job waiting = outgoing_job(place_a, JobStatus::Waiting);
    waiting.message = "the other PC stopped responding";
    waiting.done = 40;
    waiting.total = 100;
    waiting.attempts = 3;
    waiting.retry_at = now;
    const auto id = push_job(queue, waiting);
    const std::string queue_file_before = test::read_file(queue.file);

    // Starting resets the message and done (40 becomes 0). total, attempts and retry_at are kept,
    // the callback gets the same job that is stored, and the run entry holds the callback's own
    // flag.
    ASSERT_EQ(pass(), (std::vector<std::uint64_t>{id}));
    const Job preparing = job(id);
    EXPECT_EQ(preparing.status, JobStatus::Preparing);
    EXPECT_EQ(preparing.message, "");
    EXPECT_EQ(preparing.done, 0u);
    EXPECT_EQ(preparing.total, 100u);
    EXPECT_EQ(preparing.attempts, 3u);
    EXPECT_EQ(preparing.retry_at, now);
    EXPECT_EQ(started[0].job, preparing);
    EXPECT_EQ(queue.list.lock_anyway()->running_jobs.at(id), started[0].cancel);
    // Dispatching does not rewrite the queue file.
    EXPECT_EQ(test::read_file(queue.file), queue_file_before);
}

TEST_F(Dispatcher, AWaitingJobStartsInTheFirstPassAtOrAfterItsRetryTime) {
    Job waiting = outgoing_job(place_a, JobStatus::Waiting);
    waiting.retry_at = now + 10;
    const auto id = push_job(queue, waiting);
    // A waiting job is due when the pass time is at least retry_at: now and now + 9 are too early,
    // and now + 10 starts it.
    EXPECT_TRUE(pass(now).empty());
    EXPECT_TRUE(pass(now + 9).empty());
    EXPECT_EQ(pass(now + 10), (std::vector<std::uint64_t>{id}));
}

// None of the six other statuses is due, and an incoming job is never dispatched, even when it is
// Queued.
TEST_F(Dispatcher, OnlyQueuedAndDueWaitingOutgoingJobsAreDue) {
    for (JobStatus status : {JobStatus::Preparing, JobStatus::Connecting, JobStatus::Transferring, JobStatus::Done,
                             JobStatus::Failed, JobStatus::Cancelled}) {
        push_job(queue, outgoing_job(place_a, status));
    }
    Job receive = outgoing_job(place_b);
    receive.incoming = true;
    push_job(queue, receive);
    EXPECT_TRUE(pass().empty());
}

TEST_F(Dispatcher, AJobQueuedAgainWaitsUntilItsCancelledRunHasEnded) {
    const auto id = push_job(queue, outgoing_job(place_a));
    ASSERT_EQ(pass(), (std::vector<std::uint64_t>{id}));
    // Cancelling a job that is being prepared sets its flag. Queuing it again does not start it,
    // because its run entry is still there.
    cancel_job(queue, id);
    EXPECT_TRUE(started[0].cancel->load());
    update_job(queue, id, [](Job& j) { j.status = JobStatus::Queued; });
    EXPECT_TRUE(pass().empty());

    end_run(id, JobStatus::Cancelled);
    update_job(queue, id, [](Job& j) { j.status = JobStatus::Queued; });
    // Once the run has ended, the job starts again with a new flag, started[1], which is not set.
    EXPECT_EQ(pass(), (std::vector<std::uint64_t>{id}));
    EXPECT_FALSE(started[1].cancel->load());
}

// take_due_jobs runs on an already locked list and needs no callback. A job stored as Transferring
// and loaded back from the file is due straight away.
TEST_F(Dispatcher, AJobBackFromTheQueueFileStartsInTheFirstPass) {
    Job interrupted = outgoing_job(place_a, JobStatus::Transferring);
    interrupted.id = 7;
    persist_queue(queue.file, std::vector<Job>{interrupted});
    LoadedQueue loaded = load_queue_file(queue.file);
    JobQueue restarted{queue.file, JobList{.jobs = loaded.jobs, .last_job_id = loaded.last_job_id}};
    const auto due = take_due_jobs(*restarted.list.lock_anyway(), now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].job.id, 7u);
}

TEST_F(Dispatcher, TaskMakesItsFirstPassAtOnce) {
    const auto id = push_job(queue, outgoing_job(place_a));
    boost::asio::io_context io;
    std::vector<std::uint64_t> ids;
    boost::asio::co_spawn(io,
                          job_dispatcher_task(
                              queue, [&](Job job, CancelFlag) { ids.push_back(job.id); }, [] { return now; }),
                          boost::asio::detached);
    // poll() runs only the handlers that are ready and does not block, so the id can appear only
    // if the task passes before its first wait. The clock always returns now.
    io.poll();
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{id}));
}

}  // namespace
}  // namespace brivel::app
