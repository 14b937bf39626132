/*
 * Tests of the outgoing send job. Each test builds a SendWorld, usually saves a number, and queues
 * a job over temporary files. It then runs the job against a scripted receiving host (send_to_host
 * with a ReceiverScript) or alone (send_alone), and checks the job's status, message, progress,
 * running entry, history and queue file. ReceiverScript's answer, on_first_chunk, after_chunks and
 * report choose what the receiver replies and when the test acts, while app.fault_hook lets a test
 * throw or count at named fault points. The helpers expect_failed_with_history, expect_waiting and
 * expect_cancelled_soon hold the shared end states of failed, retried and cancelled runs.
 */
#include <thread>

#include <gtest/gtest.h>

#include "brivel/app/send/send_outcome.hpp"
#include "brivel/transfer/sha256.hpp"
#include "log_capture.hpp"
#include "send_test_world.hpp"

namespace brivel::send_test {
namespace {

using app::JobStatus;
using transport::SessionMessage;

// Messages about protocol mismatches begin with this text, so the tests append the specific part
// and compare the whole message.
constexpr std::string_view protocol_prefix = "unexpected data from the other PC: ";

// Watches the job list from another thread while a run goes on: the running entry of the job may only be
// gone once the job's status is no longer that of a run.
class RunningEntryWatch {
public:
    // Each turn locks the list through lock_anyway and checks the pair of job status and running
    // entry as one snapshot. A job missing from the list counts as not in a run, so only a listed
    // job with a run status and no running entry is flagged.
    RunningEntryWatch(app::JobQueue& queue, std::uint64_t id)
        : thread_([this, &queue, id] {
              // Loops until the destructor sets stop_, so the check covers the whole life of the
              // watch.
              while (!stop_.load()) {
                  {
                      auto list = queue.list.lock_anyway();
                      auto job = std::ranges::find(list->jobs, id, &app::Job::id);
                      const bool in_run = job != list->jobs.end() && (job->status == JobStatus::Preparing ||
                                                                      job->status == JobStatus::Connecting ||
                                                                      job->status == JobStatus::Transferring);
                      // broken_ is only ever set to true and never cleared, so a single bad moment
                      // stays visible after the run.
                      if (in_run && !list->running_jobs.contains(id)) broken_ = true;
                  }
                  // Yields between checks so the polling loop leaves room for the threads doing
                  // the run.
                  std::this_thread::yield();
              }
          }) {}
    // Stops the loop and joins before the members go away; the thread reads stop_ and broken_
    // through `this`, so it must not outlive them.
    ~RunningEntryWatch() {
        stop_ = true;
        thread_.join();
    }
    bool broken() const { return broken_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    // Declared after both atomics on purpose: members are built in declaration order, so stop_ and
    // broken_ exist before the thread that reads them starts.
    std::thread thread_;
};

// The end state of every failed run: Failed with the given message, speed zero, no running entry,
// and exactly one history record that is not ok and marked sent. The queue file is "[]", meaning
// the finished job is no longer stored. Each caller uses a fresh world so that one record is the
// only one.
void expect_failed_with_history(SendWorld& world, std::uint64_t id, std::string_view message) {
    const auto job = world.job(id);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_EQ(job.message, message);
    EXPECT_EQ(job.bytes_per_second, 0u);
    EXPECT_FALSE(world.running(id));
    const auto history = world.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].ok);
    EXPECT_EQ(history[0].message, message);
    EXPECT_TRUE(history[0].sent);
    EXPECT_EQ(world.queue_file(), "[]");
}

// The totals trace as 150,000 + 0 + 5 = 150,005 bytes across big.bin, empty.txt and docs/note.txt.
TEST(SendJob, DeliversEveryByteInChunksOf64KiBAndEndsDoneWithHistory) {
    SendWorld world;
    world.save_number();
    const std::string big = pattern(150'000, 'a');
    const auto big_path = world.file("big.bin", big);
    const auto empty_path = world.file("empty.txt", "");
    world.file("docs/note.txt", "hello");
    // The third path is a folder: the offer names its file relative to the queued path
    // ("docs/note.txt"), while the history lists the queued path's own name ("docs").
    const auto run_job = world.queue_job({big_path, empty_path, big_path.parent_path() / "docs"});

    std::optional<app::Job> at_offer;
    std::string queue_at_offer;
    ReceiverScript script;
    // Runs at the moment the receiver sees the offer, so the job and the queue file are captured
    // mid-run rather than at the end.
    script.answer = [&](const transport::Offer& offer) {
        at_offer = world.job(run_job.job.id);
        queue_at_offer = world.queue_file();
        return accept_from_start(offer);
    };
    {
        // The watch's scope covers the whole run, and its thread is joined at the closing brace,
        // before the end-state checks below.
        RunningEntryWatch watch(world.jobs(), run_job.job.id);
        world.send_to_host(run_job, script);
        EXPECT_FALSE(watch.broken());
    }
    // Once the session stands the job is transferring, with the manifest's total, and the queue file says so.
    ASSERT_TRUE(at_offer.has_value());
    EXPECT_EQ(at_offer->status, JobStatus::Transferring);
    EXPECT_EQ(at_offer->total, 150'005u);
    EXPECT_TRUE(at_offer->relay);
    EXPECT_NE(queue_at_offer.find("\"transferring\""), std::string::npos);

    const HostView& seen = world.host_view;
    ASSERT_TRUE(seen.signed_in) << seen.failure;
    ASSERT_TRUE(seen.offer.has_value());
    EXPECT_EQ(seen.offer->sender_name, "SENDER-PC");
    ASSERT_EQ(seen.offer->files.size(), 3u);
    EXPECT_EQ(seen.offer->files[0].name, "big.bin");
    EXPECT_EQ(seen.offer->files[0].size, 150'000u);
    EXPECT_EQ(seen.offer->files[0].sha256,
              transfer::sha256_of({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}));
    EXPECT_EQ(seen.offer->files[1].name, "empty.txt");
    EXPECT_EQ(seen.offer->files[2].name, "docs/note.txt");
    // Each entry reads as file index, offset and length: 65,536 + 65,536 = 131,072, and 150,000 −
    // 131,072 = 18,928 bytes remain for the third chunk of big.bin. docs/note.txt is file index 2.
    EXPECT_EQ(seen.chunks,
              (std::vector<ChunkSeen>{{0, 0, 65'536}, {0, 65'536, 65'536}, {0, 131'072, 18'928}, {2, 0, 5}}));
    EXPECT_EQ(seen.data.at(0), big);
    EXPECT_EQ(seen.data.at(2), "hello");
    EXPECT_FALSE(seen.data.contains(1));  // the empty file is never sent
    ASSERT_TRUE(seen.end.has_value());
    // After a verified delivery the sender closes the session, which the host sees as a close by
    // its peer with code 0 and reason "done".
    EXPECT_EQ(seen.end->kind, transport::ConnectionEnd::Kind::ClosedByPeer);
    EXPECT_EQ(seen.end->code, 0u);
    EXPECT_EQ(seen.end->reason, "done");

    const auto job = world.job(run_job.job.id);
    EXPECT_EQ(job.status, JobStatus::Done);
    EXPECT_EQ(job.message, "Delivered and verified");
    EXPECT_EQ(job.total, 150'005u);
    EXPECT_EQ(job.done, 150'005u);
    EXPECT_EQ(job.bytes_per_second, 0u);
    EXPECT_TRUE(job.relay);  // the session's remote address is a loopback one
    EXPECT_FALSE(world.running(job.id));
    // The finished job stays in the job list as Done but is no longer written to the queue file.
    EXPECT_EQ(world.queue_file(), "[]");

    const auto history = world.history();
    ASSERT_EQ(history.size(), 1u);
    const auto& record = history[0];
    EXPECT_EQ(record.peer_device_id, peer_id);
    EXPECT_EQ(record.peer_name, "Office PC");
    EXPECT_TRUE(record.sent);
    EXPECT_EQ(record.files, (std::vector<std::string>{"big.bin", "empty.txt", "docs"}));
    EXPECT_EQ(record.file_count, 3u);
    EXPECT_EQ(record.bytes, 150'005u);
    EXPECT_EQ(record.route, "relay");
    EXPECT_TRUE(record.ok);
    EXPECT_EQ(record.message, "Delivered and verified");
    EXPECT_EQ(record.folder, "");
    // 128 hex characters hold a 64-byte signature.
    EXPECT_EQ(record.signature_hex.size(), 128u);
}

// The receiver answers with one resume offset per file. a.bin resumes at 70,000 of 100,000, so a
// single chunk of 30,000 bytes goes out. b.bin's offset equals its size of 3,000, so it sends
// nothing, yet its bytes still count as done: 100,000 + 3,000 = 103,000.
TEST(SendJob, SendsOnlyWhatTheOtherPcDoesNotHold) {
    SendWorld world;
    world.save_number();
    const std::string a = pattern(100'000, 'x');
    const auto run_job = world.queue_job({world.file("a.bin", a), world.file("b.bin", pattern(3'000, 'y'))});
    ReceiverScript script;
    script.answer = [](const transport::Offer&) -> std::optional<SessionMessage> {
        return transport::OfferAccepted{{70'000, 3'000}};
    };
    world.send_to_host(run_job, script);

    EXPECT_EQ(world.host_view.chunks, (std::vector<ChunkSeen>{{0, 70'000, 30'000}}));
    EXPECT_EQ(world.host_view.data.at(0), a.substr(70'000));
    const auto job = world.job(run_job.job.id);
    EXPECT_EQ(job.status, JobStatus::Done);
    EXPECT_EQ(job.done, 103'000u);
    EXPECT_EQ(job.total, 103'000u);
}

// An offset equal to the file's size is a valid answer meaning the file is complete: no chunk is
// sent, and done still reaches 2,000.
TEST(SendJob, TheOtherPcHoldingEverythingGetsNoChunkAndTheJobEndsDone) {
    SendWorld world;
    world.save_number();
    const auto run_job = world.queue_job({world.file("a.bin", pattern(2'000, 'x'))});
    ReceiverScript script;
    script.answer = [](const transport::Offer&) -> std::optional<SessionMessage> {
        return transport::OfferAccepted{{2'000}};
    };
    world.send_to_host(run_job, script);
    EXPECT_TRUE(world.host_view.chunks.empty());
    EXPECT_EQ(world.job(run_job.job.id).status, JobStatus::Done);
    EXPECT_EQ(world.job(run_job.job.id).done, 2'000u);
}

// The job has two files, a.bin with 5,000 bytes and b.bin with 10. An answer must carry exactly
// two offsets, each at most its file's size, so 11 against b.bin's 10 is rejected, while 10 would
// be accepted.
TEST(SendJob, AnswersToTheOfferThatFailTheJob) {
    struct Case {
        std::string name;
        SessionMessage answer;
        std::string message;
    };
    const std::string impossible = std::string(protocol_prefix) + "impossible resume position";
    const std::vector<Case> cases{
        {"one offset fewer", transport::OfferAccepted{{0}}, impossible},
        {"one offset more", transport::OfferAccepted{{0, 0, 0}}, impossible},
        {"offset beyond the size", transport::OfferAccepted{{0, 11}}, impossible},
        {"another message", transport::CheckConfirmed{},
         std::string(protocol_prefix) + "expected an answer to the offer"},
        {"refused", transport::TransferRefused{"disk full"}, "the other PC refused: disk full"},
    };
    // A fresh world per case keeps the history down to the one record the helper expects.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendWorld world;
        world.save_number();
        const auto run_job =
            world.queue_job({world.file("a.bin", pattern(5'000, 'a')), world.file("b.bin", "0123456789")});
        ReceiverScript script;
        script.answer = [answer = c.answer](const transport::Offer&) -> std::optional<SessionMessage> {
            return answer;
        };
        world.send_to_host(run_job, script);
        EXPECT_TRUE(world.host_view.chunks.empty());
        EXPECT_TRUE(world.host_view.end.has_value());  // the session was dropped
        expect_failed_with_history(world, run_job.job.id, c.message);
    }
}

// The report lists files the receiver did not save as pairs of index and reason. With two entries
// the message counts 2 of 3 but names only the first: index 1 is b.txt (indices start at 0). Index
// 7 lies outside the manifest and is named "a file". The report comes after the data, so all three
// chunks are sent first.
TEST(SendJob, FinalReportsThatFailTheJob) {
    struct Case {
        std::string name;
        SessionMessage report;
        std::string message;
    };
    const std::vector<Case> cases{
        {"two files not saved", transport::FinalReport{{{1, "disk full"}, {2, "damaged"}}},
         "2 of 3 files not saved; b.txt: disk full"},
        {"index beyond the manifest", transport::FinalReport{{{7, "gone"}}}, "1 of 3 files not saved; a file: gone"},
        {"refused", transport::TransferRefused{"stopped"}, "the other PC refused: stopped"},
        {"another message", transport::OfferAccepted{}, std::string(protocol_prefix) + "expected the final report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendWorld world;
        world.save_number();
        const auto run_job =
            world.queue_job({world.file("a.txt", "aa"), world.file("b.txt", "bbb"), world.file("c.txt", "cccc")});
        ReceiverScript script;
        script.report = c.report;
        world.send_to_host(run_job, script);
        EXPECT_EQ(world.host_view.chunks.size(), 3u);
        expect_failed_with_history(world, run_job.job.id, c.message);
    }
}

// The file is changed inside the answer callback, after the offer, and so after big.bin's size and
// hash were taken. Reading it for the transfer then fails with the texts below.
TEST(SendJob, AFileThatChangesAfterHashingFailsTheJob) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"shortened", [](const auto& path) { std::filesystem::resize_file(path, 70'000); },
         "big.bin changed while being sent: failed to fill whole buffer"},
        {"removed", [](const auto& path) { std::filesystem::remove(path); },
         "cannot read big.bin: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendWorld world;
        world.save_number();
        const auto path = world.file("big.bin", pattern(150'000, 'q'));
        const auto run_job = world.queue_job({path});
        ReceiverScript script;
        script.answer = [&](const transport::Offer& offer) {
            // The case vector outlives the loop body, so capturing c and path by reference is
            // valid for the duration of send_to_host.
            c.change(path);
            return accept_from_start(offer);
        };
        world.send_to_host(run_job, script);
        expect_failed_with_history(world, run_job.job.id, c.message);
        EXPECT_TRUE(world.host_view.end.has_value());
    }
}

// With no saved number the run stops before any signaling connection or manifest, so total stays
// 0.
TEST(SendJob, WithoutASavedNumberTheJobFailsAtOnceWithoutConnecting) {
    SendWorld world;
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    world.send_alone(run_job);
    expect_failed_with_history(world, run_job.job.id, app::no_saved_number_text);
    EXPECT_EQ(world.signaling_connections(), 0);
    EXPECT_EQ(world.job(run_job.job.id).total, 0u);  // no manifest was built
}

// The missing path fails while the manifest is being built, before connecting, and the message
// carries the full path.
TEST(SendJob, ManifestErrorsFailTheJobBeforeConnecting) {
    SendWorld world;
    world.save_number();
    const auto missing = std::filesystem::temp_directory_path() / "brivel-send-test-missing" / "gone.txt";
    const auto run_job = world.queue_job({missing});
    world.send_alone(run_job);
    expect_failed_with_history(world, run_job.job.id,
                               "cannot read " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(world.signaling_connections(), 0);
}

TEST(SendJob, AnOfferTooLargeForOneMessageFailsInsteadOfWaitingForever) {
    // 2,600 files whose relative names are some 1,770 bytes long: the offer exceeds the 4 MiB frame.
    SendWorld world;
    world.save_number();
    // "big" plus seven levels of "/" and 250 letters gives 3 + 7 × 251 = 1,760 bytes before the
    // "/fN" file part.
    std::string deep = "big";
    for (int level = 0; level < 7; ++level) deep += "/" + std::string(250, static_cast<char>('a' + level));
    std::filesystem::path root;
    // Only the last file's path is kept; it serves as the starting point for climbing back to the
    // root below.
    for (int i = 0; i < 2'600; ++i) root = world.file(deep + "/f" + std::to_string(i), "");
    // A file path ends at fN under seven named levels, so eight parent_path steps lead from the
    // file back to the "big" folder.
    for (int level = 0; level < 8; ++level) root = root.parent_path();  // up to "big"
    const auto run_job = world.queue_job({root});
    // An empty script suffices because no offer reaches the host; the check on host_view.offer
    // below confirms this.
    world.send_to_host(run_job, {});
    const auto job = world.job(run_job.job.id);
    EXPECT_EQ(job.status, JobStatus::Failed) << job.message;
    EXPECT_EQ(job.message, "too many files, or names too long, to offer in one send; send fewer files at a time");
    // An attempts count of 0 shows this failure ended the job outright and was not treated as one
    // to retry.
    EXPECT_EQ(job.attempts, 0u);  // never retried
    EXPECT_FALSE(world.running(run_job.job.id));
    EXPECT_FALSE(world.host_view.offer.has_value());
}

// A panic in the middle of a run ends the job failed with the panic's text and frees its peer for the next job.
TEST(SendJob, APanicDuringTheTransferFailsTheJobAndEndsTheRun) {
    SendWorld world;
    world.save_number();
    // Throwing at the sending_files point stands for a panic in the run; the job's message is
    // "task panicked: " followed by the exception's text.
    world.app.fault_hook = [](app::FaultPoint point) {
        if (point == app::FaultPoint::sending_files) throw std::runtime_error("out of buffers");
    };
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    world.send_to_host(run_job, {});
    expect_failed_with_history(world, run_job.job.id, "task panicked: out of buffers");

    // The peer is free again: the next job of the same peer is started.
    world.app.fault_hook = {};
    // With the hook cleared, a second job for the same peer can be queued after the failed run,
    // and it gets a new id.
    const auto next = world.queue_job({world.file("b.txt", "def")});
    EXPECT_NE(next.job.id, run_job.job.id);
}

TEST(SendJob, AWrongNumberFailsTheJob) {
    SendWorld world;
    // This number differs from the one the host accepts, so sign-in fails with the message checked
    // below.
    world.save_number("11112222");
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    world.send_to_host(run_job, {});
    expect_failed_with_history(world, run_job.job.id, "Wrong secure PIN. Ask the admin for the current one");
}

// The state of a job to be retried: Waiting, with the given attempt count. retry_at is bounded by
// the run's start plus the delay and the time after the run plus the delay, so the time the run
// took does not break the check. Retried runs write no history, and the job stays in the queue
// file as waiting.
void expect_waiting(SendWorld& world, std::uint64_t id, std::string_view message, std::uint32_t attempts,
                    std::uint64_t delay, std::uint64_t before) {
    const auto job = world.job(id);
    EXPECT_EQ(job.status, JobStatus::Waiting);
    EXPECT_EQ(job.message, message);
    EXPECT_EQ(job.attempts, attempts);
    EXPECT_GE(job.retry_at, before + delay);
    EXPECT_LE(job.retry_at, app::unix_now() + delay);
    EXPECT_FALSE(world.running(id));
    EXPECT_TRUE(world.history().empty());
    EXPECT_NE(world.queue_file().find("\"waiting\""), std::string::npos);
}

// The first offline failure sets one attempt and a 10-second delay, and the failure is logged
// under the shown target with the peer id and error text as fields.
TEST(SendJob, AnOfflinePeerPutsTheJobWaitingWithGrowingRetryDelays) {
    transport::test::LogCapture logs;
    SendWorld world(Signaling::Offline);
    world.save_number();
    auto run_job = world.queue_job({world.file("a.txt", "abc")});
    const auto before = app::unix_now();
    world.send_alone(run_job);
    expect_waiting(world, run_job.job.id, "The other PC is offline", 1, 10, before);

    const auto retried = logs.events("transfer will be retried");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].target, "brivel_durezud_lib::transfers");
    EXPECT_EQ(logs.field(retried[0], "peer"), std::to_string(peer_id));
    EXPECT_EQ(logs.field(retried[0], "error"), "The other PC is offline");

    // The next pass at the retry time starts it again; the second failure waits 20 s.
    std::vector<app::DispatchedJob> again;
    // Passing the job's own retry_at as the current time makes the job exactly due. The dispatcher
    // hands it back with its cancel flag so it can be run again.
    app::dispatch_due_jobs(world.jobs(), world.job(run_job.job.id).retry_at, [&](app::Job job, app::CancelFlag cancel) {
        again.push_back({job, cancel});
    });
    ASSERT_EQ(again.size(), 1u);
    const auto second = app::unix_now();
    world.send_alone(again[0]);
    // The second failure raises attempts to 2 and the delay to 20 seconds.
    expect_waiting(world, run_job.job.id, "The other PC is offline", 2, 20, second);
}

TEST(SendJob, OtherRetriedFailuresPutTheJobWaiting) {
    {
        SCOPED_TRACE("no signaling server");
        // No signaling server answers at this address, so connecting fails with an error that
        // counts as one to retry.
        SendWorld world(Signaling::Route, "ws://127.0.0.1:9/ws");
        world.save_number();
        const auto run_job = world.queue_job({world.file("a.txt", "abc")});
        const auto before = app::unix_now();
        world.send_alone(run_job);
        const auto job = world.job(run_job.job.id);
        // The part after the prefix is the system's connection error, so only the prefix is fixed
        // and the full message is passed on to expect_waiting.
        EXPECT_TRUE(job.message.starts_with("no connection to the server: ")) << job.message;
        expect_waiting(world, run_job.job.id, job.message, 1, 10, before);
    }
    {
        SCOPED_TRACE("no final report");
        SendWorld world;
        // It also bounds the wait for the answer to the offer, which the other PC gives at once.
        world.app.send.reply = brivel::test::ready_limit(2s);
        world.save_number();
        const auto run_job = world.queue_job({world.file("a.txt", "abc")});
        ReceiverScript script;
        // With the report withheld, the single 3-byte chunk is sent and then the reply limit runs
        // out. That counts as the peer having stopped responding, which is a failure to retry.
        script.report.reset();
        const auto before = app::unix_now();
        world.send_to_host(run_job, script);
        EXPECT_EQ(world.host_view.chunks.size(), 1u);
        expect_waiting(world, run_job.job.id, "the other PC stopped responding", 1, 10, before);
    }
}

// Cancelling: the job ends cancelled soon after the flag is set, whatever the run was doing, writes no
// history, and the other PC sees its connection end.
class CancelAt {
public:
    // set_at_ is taken before the flag is stored, so the measured time from setting the flag to
    // the end of the run cannot come out too short.
    explicit CancelAt(app::CancelFlag flag) : flag_(std::move(flag)) {}
    void operator()() {
        set_at_ = std::chrono::steady_clock::now();
        flag_->store(true);
    }
    std::chrono::steady_clock::time_point set_at() const { return set_at_; }

private:
    app::CancelFlag flag_;
    std::chrono::steady_clock::time_point set_at_;
};

// `waited_limit`: the limit of the wait the run was in when the flag was set.
void expect_cancelled_soon(SendWorld& world, std::uint64_t id, const CancelAt& cancel,
                           std::chrono::steady_clock::duration waited_limit) {
    // A cancelled job keeps no speed or running entry, writes no history and is removed from the
    // queue file.
    const auto job = world.job(id);
    EXPECT_EQ(job.status, JobStatus::Cancelled);
    EXPECT_EQ(job.bytes_per_second, 0u);
    EXPECT_FALSE(world.running(id));
    EXPECT_TRUE(world.history().empty());
    EXPECT_EQ(world.queue_file(), "[]");
    // The watcher looks every 200 ms: the run ends long before that wait could have ended it.
    EXPECT_LT(world.run_ended - cancel.set_at(), waited_limit / 2);
}

TEST(SendJob, CancellingWhileConnectingEndsTheRunAtOnce) {
    // The Silent signaling mode never opens a session, so without the cancel the run would wait
    // the full 10-second session_opened limit.
    SendWorld world(Signaling::Silent);
    world.app.send.peer.session_opened = brivel::test::ready_limit(10s);
    world.save_number();
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    // Held in a shared_ptr because the hook stores its own copy of the lambda; both the copy and
    // the check below must see the same set_at time.
    auto cancel = std::make_shared<CancelAt>(run_job.cancel);
    world.on_durezud = [cancel] { (*cancel)(); };
    world.send_alone(run_job);
    expect_cancelled_soon(world, run_job.job.id, *cancel, world.app.send.peer.session_opened);
}

TEST(SendJob, CancellingDuringTheExchangeEndsTheRunAndTheConnection) {
    enum class Stage { AwaitingAnswer, BetweenChunks, AwaitingReport, RefusedAfterCancel };
    // Each stage cancels at a different wait. With no answer to the offer, in the middle of the
    // data, or before a withheld report, the run is inside the 10-second reply limit. The refusal
    // case sets the flag and still refuses, and the job must end Cancelled rather than Failed.
    for (Stage stage :
         {Stage::AwaitingAnswer, Stage::BetweenChunks, Stage::AwaitingReport, Stage::RefusedAfterCancel}) {
        SCOPED_TRACE(static_cast<int>(stage));
        SendWorld world;
        world.app.send.reply = brivel::test::ready_limit(10s);
        world.save_number();
        // 1,000,000 bytes take 16 chunks of at most 65,536 bytes, so a cancel at the first chunk
        // leaves most of them unsent.
        const auto run_job = world.queue_job({world.file("big.bin", pattern(1'000'000, 'c'))});
        CancelAt cancel(run_job.cancel);
        // The chunk under way when the flag is set may still go out, and no other.
        std::size_t sent_after_cancel = 0;
        // Counts the chunk_sent fault points reached while the flag is set, which the check below
        // limits to one.
        world.app.fault_hook = [&sent_after_cancel, flag = run_job.cancel](app::FaultPoint point) {
            if (point == app::FaultPoint::chunk_sent && flag->load()) ++sent_after_cancel;
        };
        ReceiverScript script;
        script.answer = [&](const transport::Offer& offer) -> std::optional<SessionMessage> {
            if (stage == Stage::AwaitingAnswer) {
                cancel();
                return std::nullopt;
            }
            if (stage == Stage::RefusedAfterCancel) {
                cancel();
                return transport::TransferRefused{"no"};
            }
            return accept_from_start(offer);
        };
        if (stage == Stage::BetweenChunks) script.on_first_chunk = [&] { cancel(); };
        if (stage == Stage::AwaitingReport) {
            script.after_chunks = [&] { cancel(); };
            script.report.reset();
        }
        world.send_to_host(run_job, script);
        expect_cancelled_soon(world, run_job.job.id, cancel, world.app.send.reply);
        EXPECT_TRUE(world.host_view.end.has_value());
        EXPECT_LE(sent_after_cancel, 1u);
    }
}

// With the flag already set, the run ends Cancelled with no signaling connection and no history.
TEST(SendJob, AFlagSetBeforeTheRunCancelsItBeforeConnecting) {
    SendWorld world;
    world.save_number();
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    run_job.cancel->store(true);
    world.send_alone(run_job);
    EXPECT_EQ(world.job(run_job.job.id).status, JobStatus::Cancelled);
    EXPECT_FALSE(world.running(run_job.job.id));
    EXPECT_TRUE(world.history().empty());
    EXPECT_EQ(world.signaling_connections(), 0);
}

TEST(SendJob, TheStarterRunsTheJobOnTheRunTime) {
    SendWorld world;
    const auto run_job = world.queue_job({world.file("a.txt", "abc")});
    // The starter returns a callable that hands the job to the app's run time and returns at once.
    // The coroutine then polls every 10 ms until the running entry is gone. No number was saved,
    // so the run ends Failed.
    app::send_job_starter(world.app)(run_job.job, run_job.cancel);
    run([](SendWorld& w, std::uint64_t id) -> asio::awaitable<void> {
        while (w.running(id)) {
            co_await signaling::test::pause_for(10ms);
        }
    }(world, run_job.job.id));
    EXPECT_EQ(world.job(run_job.job.id).status, JobStatus::Failed);
    EXPECT_EQ(world.job(run_job.job.id).message, app::no_saved_number_text);
}

}  // namespace
}  // namespace brivel::send_test
