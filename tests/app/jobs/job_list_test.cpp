/*
 * Tests the shared job list. push_job numbers jobs after last_job_id and rewrites the queue file
 * with the unfinished outgoing jobs only, snapshot_jobs lists newest first, and cancel_job acts
 * differently on queued, running, finished and incoming jobs. The lock is still usable after a
 * holder threw. manifest_progress_into_job gives a callback that writes done and total into one
 * job. report_incoming_progress creates a row for a received transfer on its first report, then
 * updates its progress and speed, writing some reports at once and holding back others.
 * JobListTest reads jobs back through find_job_by_id and the queue file through parse_queue.
 */
#include "brivel/app/jobs/job_list.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "brivel/app/receive/incoming_progress.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::app {
namespace {

using namespace std::chrono_literals;

Job outgoing(std::uint64_t peer, JobStatus status = JobStatus::Queued) {
    return Job{.peer_id = peer, .peer_name = "Place", .paths = {"/data/a.txt"}, .title = "a.txt", .status = status};
}

Job incoming(std::uint64_t peer, JobStatus status = JobStatus::Transferring) {
    return Job{.incoming = true, .peer_id = peer, .title = "in", .status = status};
}

class JobListTest : public ::testing::Test {
protected:
    // value() assumes the queue file exists and parses.
    std::vector<Job> stored_queue() { return parse_queue(test::read_file(queue.file)).value(); }
    Job job(std::uint64_t id) { return find_job_by_id(queue, id).value(); }

    test::ScratchFolder folder;
    JobQueue queue{folder / "queue.json", JobList{}};
};

// Numbering continues from last_job_id = 7, giving 8, 9 and 10. Only 8 is written to the file: 9
// is incoming and 10 is Done.
TEST_F(JobListTest, PushGivesTheNextIdAndRewritesTheQueueFileWithUnfinishedOutgoingJobs) {
    JobQueue loaded{folder / "queue.json", JobList{.last_job_id = 7}};
    EXPECT_EQ(push_job(loaded, outgoing(1)), 8u);
    EXPECT_EQ(push_job(loaded, incoming(2)), 9u);
    EXPECT_EQ(push_job(loaded, outgoing(3, JobStatus::Done)), 10u);
    const auto stored = parse_queue(test::read_file(loaded.file)).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, 8u);
}

TEST_F(JobListTest, SnapshotIsNewestFirst) {
    push_job(queue, outgoing(1));
    push_job(queue, incoming(2));
    push_job(queue, outgoing(3));
    std::vector<std::uint64_t> ids;
    for (const auto& j : snapshot_jobs(queue)) ids.push_back(j.id);
    // Jobs pushed as 1, 2, 3 come back as 3, 2, 1, whatever their direction.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(JobTitle, FromNames) {
    // No names gives "files", one name gives that name, and three names give the first plus "and 2
    // more".
    EXPECT_EQ(job_title_from_names({}), "files");
    const std::vector<std::string> one = {"report.pdf"};
    EXPECT_EQ(job_title_from_names(one), "report.pdf");
    const std::vector<std::string> three = {"a.txt", "b.txt", "c.txt"};
    EXPECT_EQ(job_title_from_names(three), "a.txt and 2 more");
}

TEST_F(JobListTest, CancellingAQueuedJobCancelsItAtOnceWithoutARun) {
    const auto id = push_job(queue, outgoing(1));
    update_job(queue, id, [](Job& j) {
        j.message = "connection lost: connection closed";
        j.bytes_per_second = 5;
    });
    // A queued job has no run to stop, so it becomes Cancelled at once. Its message and speed are
    // cleared, it is dropped from the queue file, and no run entry is made.
    cancel_job(queue, id);
    EXPECT_EQ(job(id).status, JobStatus::Cancelled);
    EXPECT_EQ(job(id).message, "");
    EXPECT_EQ(job(id).bytes_per_second, 0u);
    EXPECT_TRUE(stored_queue().empty());
    EXPECT_TRUE(queue.list.lock_anyway()->running_jobs.empty());
}

TEST_F(JobListTest, CancellingARunningJobSetsItsFlagAndKeepsItsRunEntry) {
    const auto id = push_job(queue, outgoing(1, JobStatus::Transferring));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The test puts in a run entry itself, as the dispatcher would when it starts the job.
    queue.list.lock_anyway()->running_jobs[id] = flag;
    cancel_job(queue, id);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(job(id).status, JobStatus::Cancelled);
    // The entry stays until the run itself ends, which keeps the job from being started again
    // while the old run is stopping.
    EXPECT_TRUE(job_is_running(*queue.list.lock_anyway(), id));
}

// Cancelling Done, Failed, incoming and the unknown id 999 leaves every job as it was, message
// included.
TEST_F(JobListTest, FinishedAndIncomingJobsKeepTheirStatusWhenCancelled) {
    const auto done = push_job(queue, outgoing(1, JobStatus::Done));
    const auto failed = push_job(queue, outgoing(1, JobStatus::Failed));
    const auto receiving = push_job(queue, incoming(1));
    update_job(queue, failed, [](Job& j) { j.message = "the other PC refused: no"; });
    const auto before = snapshot_jobs(queue);
    cancel_job(queue, done);
    cancel_job(queue, failed);
    cancel_job(queue, receiving);
    cancel_job(queue, 999);
    EXPECT_EQ(snapshot_jobs(queue), before);
}

TEST_F(JobListTest, CancellingAPeersJobsCancelsItsOutgoingJobsOnly) {
    const auto first = push_job(queue, outgoing(1));
    const auto other_peer = push_job(queue, outgoing(2));
    const auto second = push_job(queue, outgoing(1, JobStatus::Waiting));
    const auto from_peer = push_job(queue, incoming(1));
    // The ids come newest first (second, then first) and leave out the other peer's job and the
    // incoming job from peer 1.
    EXPECT_EQ(peer_outgoing_job_ids(snapshot_jobs(queue), 1), (std::vector<std::uint64_t>{second, first}));
    cancel_peer_jobs(queue, 1);
    EXPECT_EQ(job(first).status, JobStatus::Cancelled);
    EXPECT_EQ(job(second).status, JobStatus::Cancelled);
    EXPECT_EQ(job(other_peer).status, JobStatus::Queued);
    EXPECT_EQ(job(from_peer).status, JobStatus::Transferring);
}

// Throwing while holding the guard marks the lock broken. Pushing and cancelling must still work
// afterwards.
TEST_F(JobListTest, ABrokenLockIsTakenAllTheSame) {
    try {
        auto list = queue.list.lock_anyway();
        throw std::runtime_error("holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(queue.list.is_broken());
    const auto id = push_job(queue, outgoing(1));
    EXPECT_EQ(job(id).peer_id, 1u);
    cancel_job(queue, id);
    EXPECT_EQ(job(id).status, JobStatus::Cancelled);
}

TEST_F(JobListTest, ManifestProgressWritesDoneAndTotalOfItsJobOnly) {
    const auto id = push_job(queue, outgoing(1, JobStatus::Preparing));
    update_job(queue, id, [](Job& j) { j.bytes_per_second = 7; });
    // The callback sets done and total only and leaves the speed alone. For an unknown id it
    // changes nothing and adds no row.
    const auto progress = manifest_progress_into_job(queue, id);
    progress(10, 100);
    EXPECT_EQ(job(id).done, 10u);
    EXPECT_EQ(job(id).total, 100u);
    EXPECT_EQ(job(id).bytes_per_second, 7u);
    manifest_progress_into_job(queue, 999)(1, 2);
    EXPECT_EQ(snapshot_jobs(queue).size(), 1u);
}

class IncomingProgressTest : public JobListTest {
protected:
    // t0 is the rate meter clock's epoch. Every report below is timed as an offset from it.
    const transfer::RateMeter::Clock::time_point t0{};
};

// The first report says 400 of 1000 bytes, for example a resumed file, yet the row starts at done
// 0. The incoming row is never written to the queue file.
TEST_F(IncomingProgressTest, FirstReportCreatesTheRowWithDoneZeroEvenWhenResuming) {
    IncomingProgressContext context{.sender_id = 555, .relay = true};
    report_incoming_progress(queue, context, {"Laptop", "docs/a.txt", 1, 400, 1000}, t0);
    ASSERT_TRUE(context.job_id);
    const Job created = job(*context.job_id);
    EXPECT_EQ(created, (Job{.id = *context.job_id,
                            .incoming = true,
                            .peer_id = 555,
                            .peer_name = "Laptop",
                            .title = "docs/a.txt",
                            .status = JobStatus::Transferring,
                            .done = 0,
                            .total = 1000,
                            .relay = true}));
    EXPECT_TRUE(stored_queue().empty());

    // The resumed 400 bytes do not count as speed.
    report_incoming_progress(queue, context, {"Laptop", "docs/a.txt", 1, 600, 1000}, t0 + 1s);
    EXPECT_EQ(job(*context.job_id).done, 600u);
    EXPECT_EQ(job(*context.job_id).bytes_per_second, 200u);
}

TEST_F(IncomingProgressTest, TitleCountsFilesAndAKnownNameWins) {
    IncomingProgressContext context{.known_name = "Admin PC", .sender_id = 555};
    // With 5 files the title becomes "5 files" instead of the file name, and known_name replaces
    // the reported "Laptop".
    report_incoming_progress(queue, context, {"Laptop", "a.txt", 5, 0, 1000}, t0);
    EXPECT_EQ(job(*context.job_id).title, "5 files");
    EXPECT_EQ(job(*context.job_id).peer_name, "Admin PC");
}

TEST_F(IncomingProgressTest, ReportAtTheTotalIsWrittenAtOnce) {
    IncomingProgressContext context{.sender_id = 555};
    report_incoming_progress(queue, context, {"Laptop", "a.txt", 1, 0, 1000}, t0);
    // The report at 100 ms is held back, so done stays 0.
    report_incoming_progress(queue, context, {"Laptop", "a.txt", 1, 500, 1000}, t0 + 100ms);
    EXPECT_EQ(job(*context.job_id).done, 0u);
    // Reaching the total is written at once. The speed is 1000 bytes in 0.2 s, which is 5000 per
    // second, and the same row is updated instead of a second one being added.
    report_incoming_progress(queue, context, {"Laptop", "a.txt", 1, 1000, 1000}, t0 + 200ms);
    EXPECT_EQ(job(*context.job_id).done, 1000u);
    EXPECT_EQ(job(*context.job_id).bytes_per_second, 5000u);
    EXPECT_EQ(snapshot_jobs(queue).size(), 1u);
}

}  // namespace
}  // namespace brivel::app
