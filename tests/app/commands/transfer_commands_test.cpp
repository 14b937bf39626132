/*
 * Covers the transfer commands against the job list held in AppState. send creates queued jobs and
 * writes them to the queue file; retry_transfer, cancel_transfer, clear_finished and notification
 * act on jobs already in the list. history reads the append-only log, and describe_paths and
 * browse go through the harness's fake file dialog. The helpers read the list back oldest first
 * and push ready-made jobs straight into it, bypassing send, so each command can be tried on jobs
 * in any status. Several tests delete the queue file before a command to find out whether that
 * command rewrote it.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/state_file.hpp"
#include "command_harness.hpp"

namespace brivel::app::commands::test {
namespace {

// snapshot_jobs yields newest first, as list_transfers does; reversing it lets index i line up
// with job ID i + 1.
std::vector<Job> jobs_of(AppState& state) {
    auto jobs = snapshot_jobs(state.jobs);
    return {jobs.rbegin(), jobs.rend()};  // oldest first
}

// A job as the transfer list holds it, put straight into the list.
std::uint64_t add_job(AppState& state, bool incoming, JobStatus status, std::uint32_t attempts = 0) {
    Job job;
    job.incoming = incoming;
    job.peer_id = 100'000'001;
    job.peer_name = "PC 0";
    job.paths = {"/tmp/x"};
    job.title = "x";
    job.status = status;
    job.message = "something happened";
    job.attempts = attempts;
    // retry_at is set only when attempts is nonzero, so a reset of both fields by retry_transfer
    // can be observed.
    job.retry_at = attempts > 0 ? 1'700'000'000 : 0;
    // done is nonzero, so a test can see whether progress survives a reset.
    job.done = 5;
    // push_job assigns the ID and returns it; in a fresh harness IDs count up from 1, as the
    // clear_finished test relies on.
    return push_job(state.jobs, job);
}

TEST(Send, QueuesOneJobPerPlaceWithAllThePathsAndTheTitle) {
    CommandHarness harness;
    // Two known places, PC 0 at 100000001 and PC 1 at the next ID, as the peer-name check below
    // shows.
    harness.set_places(2, 100'000'001);
    // Place IDs are accepted with spaces, hyphens or no separators. The repeated 100000002 still
    // gets its own job, so three IDs give three jobs in the order given.
    EXPECT_EQ(value_of(harness.call("send", {{"placeIds", {"100 000 002", "100-000-001", "100000002"}},
                                             {"paths", {"/data/report.pdf", "/data/photos/", "/"}}})),
              nullptr);
    const auto jobs = jobs_of(harness.state());
    ASSERT_EQ(jobs.size(), 3u);
    const std::vector<std::uint64_t> peers{100'000'002, 100'000'001, 100'000'002};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        EXPECT_EQ(job.id, i + 1);
        EXPECT_FALSE(job.incoming);
        EXPECT_EQ(job.peer_id, peers[i]);
        EXPECT_EQ(job.peer_name, peers[i] == 100'000'001 ? "PC 0" : "PC 1");
        EXPECT_EQ(job.paths, (std::vector<std::filesystem::path>{"/data/report.pdf", "/data/photos/", "/"}));
        // The title uses the first path's file name and counts the rest: report.pdf plus two more
        // paths.
        EXPECT_EQ(job.title, "report.pdf and 2 more");
        EXPECT_EQ(job.status, JobStatus::Queued);
        EXPECT_EQ(job.message, "");
        EXPECT_EQ(job.attempts, 0u);
    }
    // send has already written all three jobs to the queue file.
    EXPECT_EQ(parse_queue(*read_state_file(harness.state().jobs.file))->size(), 3u) << "queue.json holds them";

    auto listed = harness.call("list_transfers");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0]["id"], 3) << "newest first";
    // The whole object is compared as text, which also fixes the key order and the zeroed progress
    // fields of a new job.
    EXPECT_EQ((*listed)[0].dump(),
              R"({"id":3,"incoming":false,"peerId":100000002,"peerName":"PC 1",)"
              R"("paths":["/data/report.pdf","/data/photos/","/"],"title":"report.pdf and 2 more","status":"queued",)"
              R"("done":0,"total":0,"bytesPerSecond":0,"message":"","relay":false,"attempts":0,"retryAt":0})");
}

TEST(Send, RefusesBeforeCreatingAnyJob) {
    CommandHarness harness;
    harness.set_places(1, 100'000'001);
    struct Case {
        json arguments;
        std::string text;
    };
    // The checks come in this order. Empty paths are reported even while placeIds is bad, then an
    // empty place list. Every ID must be a known place, including one that does not parse, and a
    // non-string path fails argument decoding.
    const std::vector<Case> cases{
        {{{"placeIds", {"bad"}}, {"paths", json::array()}}, "choose something to send"},
        {{{"placeIds", json::array()}, {"paths", {"/a"}}}, "choose at least one place"},
        {{{"placeIds", {"100000001", "100000009"}}, {"paths", {"/a"}}}, "unknown place"},
        {{{"placeIds", {"100000001", "one"}}, {"paths", {"/a"}}}, "unknown place"},
        {{{"placeIds", {"100000001"}}, {"paths", {"/a", 1}}},
         "invalid args `paths` for command `send`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(harness.call("send", c.arguments)), c.text) << c.arguments;
        // No case leaves a job behind, not even for a valid first ID.
        EXPECT_TRUE(jobs_of(harness.state()).empty()) << c.arguments;
    }
}

TEST(RetryTransfer, RequeuesOnlyOutgoingJobsThatAreNotUnderWay) {
    CommandHarness harness;
    AppState& state = harness.state();
    const auto failed = add_job(state, false, JobStatus::Failed, 3);
    const auto queued = add_job(state, false, JobStatus::Queued, 2);
    const auto done = add_job(state, false, JobStatus::Done);
    const auto incoming = add_job(state, true, JobStatus::Failed);
    const auto transferring = add_job(state, false, JobStatus::Transferring, 1);

    // With the queue file removed, its reappearance shows the command rewrote it.
    std::filesystem::remove(state.jobs.file);
    EXPECT_EQ(value_of(harness.call("retry_transfer", {{"id", failed}})), nullptr);
    const Job retried = *find_job_by_id(state.jobs, failed);
    EXPECT_EQ(retried.status, JobStatus::Queued);
    EXPECT_EQ(retried.attempts, 0u);
    EXPECT_EQ(retried.retry_at, 0u);
    EXPECT_EQ(retried.message, "");
    EXPECT_EQ(retried.done, 5u) << "progress stays";
    EXPECT_TRUE(std::filesystem::exists(state.jobs.file)) << "the queue file is rewritten";

    std::filesystem::remove(state.jobs.file);
    // The queued job is only reset in memory, and the queue file stays absent.
    EXPECT_EQ(value_of(harness.call("retry_transfer", {{"id", queued}})), nullptr);
    EXPECT_EQ(find_job_by_id(state.jobs, queued)->attempts, 0u);
    EXPECT_EQ(find_job_by_id(state.jobs, queued)->message, "");
    EXPECT_FALSE(std::filesystem::exists(state.jobs.file)) << "a queued job only has its fields reset";

    // Done, incoming and transferring jobs are left exactly as they were, and each call still
    // answers null.
    for (auto id : {done, incoming, transferring}) {
        const Job before = *find_job_by_id(state.jobs, id);
        EXPECT_EQ(value_of(harness.call("retry_transfer", {{"id", id}})), nullptr);
        EXPECT_EQ(*find_job_by_id(state.jobs, id), before);
    }
    // Unknown IDs are ignored by both retry and cancel, which answer null.
    EXPECT_EQ(value_of(harness.call("retry_transfer", {{"id", 999}})), nullptr);
    EXPECT_EQ(value_of(harness.call("cancel_transfer", {{"id", 999}})), nullptr);
}

TEST(ClearFinished, DropsDoneFailedAndCancelledJobsAndAlwaysRewritesTheQueue) {
    CommandHarness harness;
    AppState& state = harness.state();
    add_job(state, false, JobStatus::Queued);
    add_job(state, true, JobStatus::Done);
    add_job(state, false, JobStatus::Failed);
    add_job(state, false, JobStatus::Waiting, 1);
    add_job(state, true, JobStatus::Transferring);
    add_job(state, false, JobStatus::Cancelled);
    // Of six jobs, done (2), failed (3) and cancelled (6) are dropped. Queued, waiting and
    // transferring stay as 1, 4 and 5.
    EXPECT_EQ(value_of(harness.call("clear_finished")), nullptr);
    std::vector<std::uint64_t> kept;
    for (const Job& job : jobs_of(state)) kept.push_back(job.id);
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 4, 5}));

    std::filesystem::remove(state.jobs.file);
    EXPECT_EQ(value_of(harness.call("clear_finished")), nullptr);
    EXPECT_TRUE(std::filesystem::exists(state.jobs.file)) << "rewritten with nothing to drop";
    // The next ID is 7, not 4, so removing jobs frees no IDs for reuse.
    EXPECT_EQ(add_job(state, false, JobStatus::Queued), 7u) << "the last job ID is kept";
}

TEST(Notification, AnswersIncomingJobsOnlyAlsoWhileLocked) {
    CommandHarness harness;
    AppState& state = harness.state();
    const auto outgoing = add_job(state, false, JobStatus::Done);
    const auto incoming = add_job(state, true, JobStatus::Done);
    // Locked is set directly on the state. notification still answers, but an outgoing job gets
    // null instead of an error.
    state.locked = true;
    EXPECT_EQ(value_of(harness.call("notification", {{"id", outgoing}})), nullptr);
    auto job = harness.call("notification", {{"id", incoming}});
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ((*job)["id"], incoming);
    EXPECT_EQ((*job)["incoming"], true);
}

// started_unix_secs carries the record number, so the history test can tell records apart and
// check their order.
TransferRecord record_number(std::uint64_t n) {
    TransferRecord record;
    record.peer_device_id = 100'000'001;
    record.peer_name = "PC";
    record.started_unix_secs = n;
    record.files = {"f"};
    record.file_count = 1;
    record.route = "direct";
    record.ok = true;
    return record;
}

TEST(History, NewestFirstAtMost500AndAMissingFileIsEmpty) {
    CommandHarness harness;
    AppState& state = harness.state();
    EXPECT_EQ(value_of(harness.call("history")), json::array());

    // Appends 600 records, then a junk line and a half-written one. history skips what does not
    // parse and returns the 500 newest, from 600 down to 101.
    for (std::uint64_t n = 1; n <= 600; ++n) append_history_record(state, record_number(n));
    {
        std::ofstream damaged(state.history_path, std::ios::app);
        damaged << "not a record\n{\"peerDeviceId\":";  // a half-written last line
    }
    auto records = harness.call("history");
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 500u);
    EXPECT_EQ((*records)[0]["startedUnixSecs"], 600);
    EXPECT_EQ((*records)[499]["startedUnixSecs"], 101);
    // Each record carries 13 fields, with peerDeviceId first.
    EXPECT_EQ((*records)[0].size(), 13u);
    EXPECT_EQ((*records)[0].begin().key(), "peerDeviceId");
}

TEST(History, ReadFailuresAreAuditErrors) {
    CommandHarness harness;
    AppState& state = harness.state();
    {
        std::ofstream file(state.history_path, std::ios::binary);
        // Bytes that are not valid UTF-8 make the whole read fail, reported as an audit-log error.
        file << "\xff\xfe\n";
    }
    EXPECT_EQ(failure_of(harness.call("history")), "audit log I/O failed: stream did not contain valid UTF-8");
    std::filesystem::remove(state.history_path);
    // A directory at the log's path gives the operating system's error instead.
    std::filesystem::create_directories(state.history_path);
    EXPECT_EQ(failure_of(harness.call("history")), "audit log I/O failed: Is a directory (os error 21)");
}

TEST(DescribeAndBrowse, ChosenPathsThatExistInTheGivenOrder) {
    CommandHarness harness;
    const auto folder = harness.state().history_path.parent_path() / "chosen";
    std::filesystem::create_directories(folder / "sub");
    {
        std::ofstream file(folder / "a.bin", std::ios::binary);
        file << std::string(1234, 'x');
    }
    // A symlink to a folder, to check that it is described as a folder.
    std::filesystem::create_symlink(folder / "sub", folder / "link");
    const std::vector<std::string> paths{(folder / "missing").string(), (folder / "a.bin").string(),
                                         (folder / "sub").string(), (folder / "link").string(), "/"};
    // Missing paths are dropped and the rest keep the order given. Folders, including the
    // symlinked one, report size 0, and the root's name is / itself.
    auto described = harness.call("describe_paths", {{"paths", paths}});
    ASSERT_TRUE(described) << described.error();
    EXPECT_EQ(described->dump(), nlohmann::ordered_json::array(
                                     {{{"path", paths[1]}, {"name", "a.bin"}, {"isFolder", false}, {"size", 1234}},
                                      {{"path", paths[2]}, {"name", "sub"}, {"isFolder", true}, {"size", 0}},
                                      {{"path", paths[3]}, {"name", "link"}, {"isFolder", true}, {"size", 0}},
                                      {{"path", "/"}, {"name", "/"}, {"isFolder", true}, {"size", 0}}})
                                     .dump());

    // answer_next queues the dialog's next result. The gone path does not exist, so it is filtered
    // out as in describe_paths.
    harness.dialog().answer_next(std::vector<std::filesystem::path>{folder / "a.bin", folder / "gone"});
    auto browsed = harness.call("browse", {{"folders", false}});
    ASSERT_TRUE(browsed) << browsed.error();
    ASSERT_EQ(browsed->size(), 1u);
    EXPECT_EQ((*browsed)[0]["name"], "a.bin");
    EXPECT_EQ(value_of(harness.call("browse", {{"folders", true}})), json::array()) << "cancelled";
    // Both browse calls asked for multiple selection; only the folders argument changes
    // pick_folders.
    const auto requests = harness.dialog().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].pick_folders);
    EXPECT_TRUE(requests[0].multiple);
    EXPECT_TRUE(requests[1].pick_folders);
    EXPECT_TRUE(requests[1].multiple);

    harness.dialog().answer_next(std::vector<std::filesystem::path>{folder / "sub"});
    // browse_receive_folder answers a single path string, or null when the dialog is cancelled.
    EXPECT_EQ(value_of(harness.call("browse_receive_folder")), (folder / "sub").string());
    EXPECT_EQ(value_of(harness.call("browse_receive_folder")), nullptr) << "cancelled";
    // A dialog error is wrapped as a system call failure naming the file dialog.
    harness.dialog().answer_next(
        std::unexpected(platform::file_dialog_error(std::make_error_code(std::errc::io_error))));
    EXPECT_EQ(failure_of(harness.call("browse_receive_folder")),
              "system call failed: file dialog: Input/output error (os error 5)");
    // A chosen path that is not valid UTF-8 is refused instead of converted.
    harness.dialog().answer_next(std::vector<std::filesystem::path>{"/tmp/\xff"});
    EXPECT_EQ(failure_of(harness.call("browse_receive_folder")), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace brivel::app::commands::test
