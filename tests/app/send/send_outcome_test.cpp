/*
 * Tests of how a send run's end is written, without any network. RunningJob pushes one
 * Transferring job with a running entry, then finish_send_run applies a SendOutcome with fixed
 * start and end times. The outcome and the cancel flag together decide the job's status, message,
 * retry time, running entry, queue file and history. Further tests cover send_history_record's
 * duration and route, and how update_job_progress writes done and speed through a RateMeter.
 */
#include "brivel/app/send/send_outcome.hpp"

#include <gtest/gtest.h>

#include "brivel/app/send/send_progress.hpp"
#include "send_test_world.hpp"

namespace brivel::send_test {
namespace {

using app::JobStatus;
using transfer::FailureKind;
using transfer::TransferFailure;

// Fixed clock values keep the times exact: started is 42 seconds before now, so every history
// record below has a duration of 42.
constexpr std::uint64_t now = 1'700'000'000;
constexpr std::uint64_t started = now - 42;

// A job list with one outgoing job whose run is going on, without any network.
struct RunningJob {
    // The job starts halfway (500 of 1,000) with a nonzero speed and an "earlier text" message, so
    // the tests can see which fields the end of the run rewrites. cancel_set is the starting value
    // of its cancel flag.
    explicit RunningJob(bool cancel_set = false) : flag(std::make_shared<std::atomic<bool>>(cancel_set)) {
        id = app::push_job(state().jobs, app::Job{.peer_id = peer_id,
                                                  .peer_name = "Office PC",
                                                  .paths = {"/data/report.pdf", "/data/photos/"},
                                                  .title = "report.pdf and 1 more",
                                                  .status = JobStatus::Transferring,
                                                  .done = 500,
                                                  .total = 1'000,
                                                  .bytes_per_second = 77,
                                                  .message = "earlier text",
                                                  .relay = false});
        // The running entry maps the job id to the same flag that finish() passes, as a run in
        // progress would have it.
        state().jobs.list.lock_anyway()->running_jobs[id] = flag;
    }

    app::AppState& state() { return app_state.state(); }
    app::Job job() { return app::find_job_by_id(state().jobs, id).value(); }
    bool running() { return app::job_is_running(*state().jobs.list.lock_anyway(), id); }
    // Each call passes a fresh copy of the job as it is in the list, so changes made through
    // update_job are seen.
    void finish(const app::SendOutcome& outcome) { app::finish_send_run(state(), job(), *flag, outcome, started, now); }
    std::vector<app::TransferRecord> history() { return app::read_history(read_text(state().history_path)); }

    // This URL is never connected to; the state is used only for its job list, queue file and
    // history file.
    signaling::test::TestAppState app_state{"ws://127.0.0.1:9/ws"};
    app::CancelFlag flag;
    std::uint64_t id = 0;
};

// The two error kinds the end of a run tells apart: Retry puts the job back to wait, and Fail ends
// it.
const app::SendOutcome retry = std::unexpected(TransferFailure{FailureKind::Retry, "the other PC stopped responding"});
const app::SendOutcome fail = std::unexpected(TransferFailure{FailureKind::Fail, "cannot read a: gone"});

TEST(SendRunEnd, RetryDelaysGrowByTenSecondsUpToOneMinute) {
    RunningJob run;
    // Pairs of attempts before the run and expected delay. The delay is 10 × (attempts + 1)
    // seconds, capped at 60, so 5 gives 60 and so do 6 and 40.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases{{0, 10}, {1, 20}, {2, 30}, {3, 40},
                                                                     {4, 50}, {5, 60}, {6, 60}, {40, 60}};
    for (auto [attempts_before, delay] : cases) {
        app::update_job(run.state().jobs, run.id, [&](app::Job& job) {
            job.attempts = attempts_before;
            job.status = JobStatus::Transferring;
        });
        // finish() removes the running entry, so each pass restores it along with the status.
        run.state().jobs.list.lock_anyway()->running_jobs[run.id] = run.flag;
        run.finish(retry);
        const auto ended = run.job();
        EXPECT_EQ(ended.status, JobStatus::Waiting);
        EXPECT_EQ(ended.attempts, attempts_before + 1);
        EXPECT_EQ(ended.retry_at, now + delay) << attempts_before;
        EXPECT_EQ(ended.message, "the other PC stopped responding");
        EXPECT_EQ(ended.bytes_per_second, 0u);
        EXPECT_FALSE(run.running());
    }
    // Retried runs never write history, even across eight passes.
    EXPECT_TRUE(run.history().empty());
}

TEST(SendRunEnd, OutcomeTable) {
    struct Case {
        std::string name;
        app::SendOutcome outcome;
        bool cancel_set;
        JobStatus status;
        std::string message;
        bool history;
    };
    // Success wins even with the flag set. A failure or retry with the flag set ends Cancelled
    // instead, keeping the old message and writing no history.
    const std::vector<Case> cases{
        {"success", {}, false, JobStatus::Done, "Delivered and verified", true},
        {"success although the flag is set", {}, true, JobStatus::Done, "Delivered and verified", true},
        {"fail", fail, false, JobStatus::Failed, "cannot read a: gone", true},
        {"cancelled", app::cancelled_send(), false, JobStatus::Cancelled, "earlier text", false},
        {"fail while the flag is set", fail, true, JobStatus::Cancelled, "earlier text", false},
        {"retry while the flag is set", retry, true, JobStatus::Cancelled, "earlier text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningJob run(c.cancel_set);
        run.finish(c.outcome);

        const auto ended = run.job();
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.message, c.message);
        EXPECT_EQ(ended.bytes_per_second, 0u);
        // done is raised to the total (1,000) only on success, and otherwise stays at 500.
        EXPECT_EQ(ended.done, c.status == JobStatus::Done ? 1'000u : 500u);
        EXPECT_EQ(ended.attempts, 0u);
        EXPECT_FALSE(run.running());
        EXPECT_EQ(read_text(run.state().jobs.file), "[]");
        const auto records = run.history();
        ASSERT_EQ(records.size(), c.history ? 1u : 0u);
        if (c.history) {
            EXPECT_EQ(records[0].ok, c.status == JobStatus::Done);
            EXPECT_EQ(records[0].message, c.message);
            EXPECT_EQ(records[0].started_unix_secs, started);
            EXPECT_EQ(records[0].duration_secs, 42u);
            // Names come from the last part of each path; the trailing slash of "/data/photos/"
            // still yields "photos".
            EXPECT_EQ(records[0].files, (std::vector<std::string>{"report.pdf", "photos"}));
            EXPECT_EQ(records[0].file_count, 2u);
            EXPECT_EQ(records[0].bytes, 1'000u);
            // The job was pushed with relay false, which the record shows as "direct".
            EXPECT_EQ(records[0].route, "direct");
        }
    }
}

TEST(SendRunEnd, AJobGoneFromTheListOnlyLosesItsRunningEntry) {
    RunningJob run;
    const auto run_job = run.job();
    // The list is emptied after the job copy was taken, so finish_send_run gets a job that no
    // longer exists in the list.
    run.state().jobs.list.lock_anyway()->jobs.clear();
    app::finish_send_run(run.state(), run_job, *run.flag, app::SendOutcome{}, started, now);
    EXPECT_FALSE(run.running());
    EXPECT_TRUE(run.history().empty());
}

TEST(SendRunEnd, TheOutcomeIsWrittenWhateverStatusTheJobHasMeanwhile) {
    RunningJob run;
    // The user retried the job (queued again) while the old run was still ending.
    app::update_job(run.state().jobs, run.id, [](app::Job& job) { job.status = JobStatus::Queued; });
    run.finish(fail);
    EXPECT_EQ(run.job().status, JobStatus::Failed);
    EXPECT_EQ(run.history().size(), 1u);
}

TEST(SendHistoryRecord, ADurationIsNeverNegative) {
    const app::Job job{.peer_id = peer_id, .paths = {"/a/b.txt"}, .status = JobStatus::Failed, .relay = true};
    // The two times are five seconds apart in reverse order, and the duration comes out 0 rather
    // than negative or wrapped around.
    const auto record = app::send_history_record(job, now, now - 5);
    EXPECT_EQ(record.duration_secs, 0u);
    EXPECT_EQ(record.route, "relay");
    EXPECT_FALSE(record.ok);
}

TEST(SendProgress, WritesDoneAndSpeedAsTheMeterAllows) {
    signaling::test::TestAppState app_state("ws://127.0.0.1:9/ws");
    auto& queue = app_state.state().jobs;
    const auto id = app::push_job(queue, app::Job{.peer_id = peer_id, .total = 5'000});
    transfer::RateMeter meter;
    const auto t0 = transfer::RateMeter::Clock::now();

    // Progress calls take done, the run's total and a time point. The first one starts the meter
    // at 1,000 resumed bytes and writes nothing, so bytes already held are not counted as speed.
    app::update_job_progress(meter, queue, id, 1'000, 2'000, t0);  // starts the meter: resumed bytes are no speed
    EXPECT_EQ(app::find_job_by_id(queue, id)->done, 0u);
    // 100 ms after the start the meter still writes nothing.
    app::update_job_progress(meter, queue, id, 1'100, 2'000, t0 + std::chrono::milliseconds(100));
    EXPECT_EQ(app::find_job_by_id(queue, id)->done, 0u);
    app::update_job_progress(meter, queue, id, 1'300, 2'000, t0 + std::chrono::milliseconds(300));
    auto job = app::find_job_by_id(queue, id).value();
    EXPECT_EQ(job.done, 1'300u);
    // (1,300 − 1,000) bytes over 0.3 seconds gives 1,000 bytes per second.
    EXPECT_EQ(job.bytes_per_second, 1'000u);
    EXPECT_EQ(job.total, 5'000u);  // the total is not the progress's business
    app::update_job_progress(meter, queue, id, 2'000, 2'000, t0 + std::chrono::milliseconds(310));
    // Only 10 ms after the last write, yet reaching the total is written anyway.
    EXPECT_EQ(app::find_job_by_id(queue, id)->done, 2'000u);  // reaching the total is always written

    // An unknown id changes nothing in the list and does not throw.
    app::update_job_progress(meter, queue, 999, 2'000, 2'000, t0);  // a job no longer in the list
}

}  // namespace
}  // namespace brivel::send_test
