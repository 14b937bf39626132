/*
 * Checks the queue of jobs kept between runs. It covers the status names and their order, the
 * accepted forms of the status field and the rules that refuse a whole job. It also covers the
 * fourteen-value array form of a job. Through the QueueFile fixture it checks persist_queue and
 * load_queue_file: only unfinished outgoing jobs are kept, fields appear in declaration order, and
 * loading requeues every job. A damaged file loads empty and is left as it was. A path that is not
 * UTF-8 leaves only a logged warning.
 */
#include "brivel/app/state/queue_file.hpp"

#include <gtest/gtest.h>

#include "brivel/app/state/state_file.hpp"
#include "brivel/log/log.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::app {
namespace {

// Only id and status vary, so a job read back can be compared with a freshly built copy.
Job outgoing(std::uint64_t id, JobStatus status) {
    Job job;
    job.id = id;
    job.peer_id = 123456789;
    job.peer_name = "Office";
    job.paths = {"/home/u/a.txt", "/home/u/folder"};
    job.title = "a.txt and 1 more";
    job.status = status;
    return job;
}

// retry_at is spliced in last, so passing an empty text drops retryAt and longer text adds
// repeated or extra keys; the doubled braces are literal braces for fmt.
std::string job_object(std::string_view status, std::string_view retry_at = R"(, "retryAt": 0)") {
    return fmt::format(R"({{"id": 1, "incoming": false, "peerId": 5, "peerName": "p", "paths": ["/a"], "title": "t",
        "status": {}, "done": 1, "total": 2, "bytesPerSecond": 3, "message": "m", "relay": true,
        "attempts": 2{}}})",
                       status, retry_at);
}

// The enum values 0 to 7 map to these names in order, and is_unfinished is true only for the first
// five, queued through waiting.
TEST(JobStatusNames, AreTheLowerCaseNamesInOrder) {
    const std::vector<std::string_view> names = {"queued",  "preparing", "connecting", "transferring",
                                                 "waiting", "done",      "failed",     "cancelled"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(job_status_name(static_cast<JobStatus>(i)), names[i]);
        EXPECT_EQ(job_status_from_name(names[i]), static_cast<JobStatus>(i));
        EXPECT_EQ(is_unfinished(static_cast<JobStatus>(i)), i < 5);
    }
}

struct StatusCase {
    const char* name;
    std::string status_json;
    std::optional<JobStatus> expected;
};

// Names the case in test output.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusForms : public ::testing::TestWithParam<StatusCase> {};

// A status is a lower-case name, or an object with exactly one such key whose value is null.
TEST_P(StatusForms, AcceptTheNameOrASingleKeyObjectWithNull) {
    const auto& c = GetParam();
    auto jobs = parse_queue("[" + job_object(c.status_json) + "]");
    if (c.expected) {
        ASSERT_TRUE(jobs.has_value()) << jobs.error();
        EXPECT_EQ(jobs->at(0).status, *c.expected);
    } else {
        EXPECT_FALSE(jobs.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusForms,
    ::testing::Values(StatusCase{"string", R"("waiting")", JobStatus::Waiting},
                      StatusCase{"object_with_null", R"({"failed": null})", JobStatus::Failed},
                      StatusCase{"capital_letter", R"("Failed")", std::nullopt},
                      StatusCase{"object_capital_letter", R"({"Failed": null})", std::nullopt},
                      StatusCase{"object_with_value", R"({"failed": 1})", std::nullopt},
                      StatusCase{"object_two_keys", R"({"failed": null, "done": null})", std::nullopt},
                      StatusCase{"object_repeated_key", R"({"done": null, "done": null})", std::nullopt},
                      StatusCase{"empty_object", "{}", std::nullopt}, StatusCase{"index", "5", std::nullopt},
                      StatusCase{"unknown", R"("paused")", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The error for a capitalised status lists all eight accepted names, each in backticks.
TEST(QueueReading, UnknownStatusNamesTheAcceptedOnes) {
    auto jobs = parse_queue("[" + job_object(R"("Failed")") + "]");
    ASSERT_FALSE(jobs.has_value());
    EXPECT_NE(jobs.error().find("`queued`, `preparing`, `connecting`, `transferring`, `waiting`, `done`, "
                                "`failed`, `cancelled`"),
              std::string::npos)
        << jobs.error();
}

// A missing, repeated or negative retryAt, and a non-string path, each refuse the job; an unknown
// extra key is ignored.
TEST(QueueReading, RejectsAJobWithAMissingOrRepeatedField) {
    EXPECT_FALSE(parse_queue("[" + job_object(R"("queued")", "") + "]").has_value());
    EXPECT_FALSE(parse_queue("[" + job_object(R"("queued")", R"(, "retryAt": 0, "retryAt": 1)") + "]").has_value());
    EXPECT_FALSE(parse_queue("[" + job_object(R"("queued")", R"(, "retryAt": -1)") + "]").has_value());
    EXPECT_FALSE(parse_queue("[" + job_object(R"("queued")", R"(, "retryAt": 0, "paths": [1])") + "]").has_value());
    EXPECT_TRUE(parse_queue("[" + job_object(R"("queued")", R"(, "retryAt": 0, "extra": [1])") + "]").has_value());
}

// Values follow the object form's key order; attempts holds 32 bits (4294967295 passes, 4294967296
// fails), and thirteen values are refused.
TEST(QueueReading, AcceptsTheArrayFormOfExactlyFourteenValues) {
    auto jobs = parse_queue(R"([[9, false, 5, "p", ["/a"], "t", "done", 1, 2, 3, "m", true, 4294967295, 77]])");
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    EXPECT_EQ(jobs->at(0).attempts, 4294967295u);
    EXPECT_EQ(jobs->at(0).retry_at, 77u);
    EXPECT_EQ(jobs->at(0).status, JobStatus::Done);
    EXPECT_FALSE(parse_queue(R"([[9, false, 5, "p", ["/a"], "t", "done", 1, 2, 3, "m", true, 4294967296, 77]])"));
    EXPECT_FALSE(parse_queue(R"([[9, false, 5, "p", ["/a"], "t", "done", 1, 2, 3, "m", true, 0]])"));
}

class QueueFile : public ::testing::Test {
protected:
    test::ScratchHome home;
    // The data folder does not exist yet, so these writes also have to create it.
    std::filesystem::path path = home.path() / "data" / queue_file_name;
};

// The incoming job and the Done job are both dropped, giving an empty list.
TEST_F(QueueFile, HoldsOnlyUnfinishedOutgoingJobs) {
    Job incoming = outgoing(1, JobStatus::Transferring);
    incoming.incoming = true;
    persist_queue(path, std::vector<Job>{incoming, outgoing(2, JobStatus::Done)});
    EXPECT_EQ(test::read_file(path), "[]");

    // Of Failed, Waiting, Cancelled and Queued, only ids 4 and 6 survive, in their input order.
    persist_queue(path, std::vector<Job>{outgoing(3, JobStatus::Failed), outgoing(4, JobStatus::Waiting),
                                         outgoing(5, JobStatus::Cancelled), outgoing(6, JobStatus::Queued)});
    auto stored = parse_queue(test::read_file(path));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->at(0), outgoing(4, JobStatus::Waiting));
    EXPECT_EQ(stored->at(1), outgoing(6, JobStatus::Queued));
}

TEST_F(QueueFile, WritesTheFieldsInDeclarationOrder) {
    Job job = outgoing(3, JobStatus::Waiting);
    // An empty paths list is written inline as two brackets.
    job.paths = {};
    job.retry_at = 1700000000;
    persist_queue(path, std::vector<Job>{job});
    EXPECT_EQ(test::read_file(path),
              "[\n  {\n    \"id\": 3,\n    \"incoming\": false,\n    \"peerId\": 123456789,\n"
              "    \"peerName\": \"Office\",\n    \"paths\": [],\n    \"title\": \"a.txt and 1 more\",\n"
              "    \"status\": \"waiting\",\n    \"done\": 0,\n    \"total\": 0,\n    \"bytesPerSecond\": 0,\n"
              "    \"message\": \"\",\n    \"relay\": false,\n    \"attempts\": 0,\n    \"retryAt\": 1700000000\n"
              "  }\n]");
}

// Loading makes every job Queued and clears retry_at and bytes_per_second. Attempts, progress,
// message and relay are kept, and last_job_id is 7 when ids 7 and 3 are loaded.
TEST_F(QueueFile, LoadingQueuesEveryJobAgainAndKeepsItsHistory) {
    Job waiting = outgoing(7, JobStatus::Waiting);
    waiting.retry_at = 1700000000;
    waiting.attempts = 3;
    waiting.bytes_per_second = 1000;
    waiting.done = 10;
    waiting.total = 20;
    waiting.message = "connection lost";
    waiting.relay = true;
    persist_queue(path, std::vector<Job>{waiting, outgoing(3, JobStatus::Transferring)});

    auto loaded = load_queue_file(path);
    ASSERT_EQ(loaded.jobs.size(), 2u);
    Job expected = waiting;
    expected.status = JobStatus::Queued;
    expected.retry_at = 0;
    expected.bytes_per_second = 0;
    EXPECT_EQ(loaded.jobs[0], expected);
    EXPECT_EQ(loaded.jobs[1].status, JobStatus::Queued);
    EXPECT_EQ(loaded.last_job_id, 7u);
}

// A missing file gives no jobs and last job id 0. A bad status, a missing field or a stray 0xff
// byte after the array each load empty and leave the file's bytes untouched.
TEST_F(QueueFile, ADamagedOrMissingFileLoadsEmptyAndStaysUntouched) {
    EXPECT_TRUE(load_queue_file(path).jobs.empty());
    EXPECT_EQ(load_queue_file(path).last_job_id, 0u);
    const std::string damaged = "[" + job_object(R"("Failed")") + "]";
    test::write_file(path, damaged);
    EXPECT_TRUE(load_queue_file(path).jobs.empty());
    EXPECT_EQ(test::read_file(path), damaged);
    test::write_file(path, "[" + job_object(R"("queued")", "") + "]");
    EXPECT_TRUE(load_queue_file(path).jobs.empty());
    test::write_file(path, "[" + job_object(R"("queued")") + "]\xff");
    EXPECT_TRUE(load_queue_file(path).jobs.empty());
}

TEST_F(QueueFile, APathThatIsNotUtf8OnlyLeavesAWarning) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    persist_queue(path, std::vector<Job>{outgoing(1, JobStatus::Queued)});
    const auto before = test::read_file(path);

    Job bad = outgoing(2, JobStatus::Queued);
    bad.paths.emplace_back(std::string("/home/u/\xff.txt"));
    // One bad path fails the whole write, so the file keeps the earlier single-job content.
    persist_queue(path, std::vector<Job>{outgoing(1, JobStatus::Queued), bad});

    EXPECT_EQ(test::read_file(path), before);
    auto records = sink->records();
    // Exactly one Warn record, with a single error field, is the only trace of the failure.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "brivel_durezud_lib::transfers");
    EXPECT_EQ(records[0].message, "could not save the queue");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "error");
    EXPECT_EQ(records[0].fields[0].value, "path contains invalid UTF-8 characters");
    // Reinstalls a fresh sink with the environment filter so later tests do not log into this
    // test's sink.
    log::install(std::make_shared<log::MemorySink>(), log::Filter::from_environment());
}

}  // namespace
}  // namespace brivel::app
