// The receiving PC dies (SIGKILL) in the middle of a large file and is started again on the same data folder.
// The sender's automatic retry must resume from the bytes that the partial file holds, the saved file must be
// whole, and the only bytes sent twice may be those that had not reached the partial file when it died.
#include <signal.h>

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/app/jobs/job.hpp"
#include "brivel/log/init_logging.hpp"
#include "fault_support.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "test_pc.hpp"

namespace brivel::faults {
namespace {

using namespace std::chrono_literals;
using app::JobStatus;

constexpr std::uint64_t chunk_size = 65'536;
// Many chunks on either side of the third of it at which the receiver is killed.
constexpr std::uint64_t file_size = 3'072 * chunk_size;

bool is_running(JobStatus status) {
    return status == JobStatus::Preparing || status == JobStatus::Connecting || status == JobStatus::Transferring;
}

// The partial file that holds at least `bytes`, if any.
std::optional<std::filesystem::path> partial_holding(const std::filesystem::path& receive_dir, std::uint64_t bytes) {
    for (const auto& file : partial_files(receive_dir)) {
        if (size_of(file).value_or(0) >= bytes) return file;
    }
    return std::nullopt;
}

TEST(ReceiverKilled, RetryResumesFromThePartialFileAndSendsAgainOnlyWhatItLacked) {
    TestFolder folder;
    ASSERT_FALSE(folder.path().empty());
    auto logging = log::init_logging(folder.path() / "sender-log");
    ASSERT_TRUE(logging);
    auto servers = start_local_servers(folder.path());
    ASSERT_TRUE(servers) << servers.error();

    // The sender lives in this process, so that the chunks of each attempt can be counted, and so that it can be
    // held once the receiver holds a third of the file, until the receiver was killed.
    e2e::PcWorld world(4, folder.path() / "world");
    auto& sender = world.add_pc({.name = "sender"});
    const auto receiver_folder = folder.path() / "receiver";
    e2e::SendHold hold([receive_dir = receiver_folder / "pc" / "received"] {
        return partial_holding(receive_dir, file_size / 3).has_value();
    });
    sender.handle().fault_hook = hold.hook();
    world.start();
    const auto sender_id = sender.go_online();
    ASSERT_TRUE(sender_id) << sender_id.error();
    sender.start_background_tasks();

    auto receiver = e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, receiver_folder);
    ASSERT_TRUE(receiver) << receiver.error();
    const auto receiver_id = receiver->id();
    const auto receiver_password = receiver->password();
    const auto receive_dir = receiver->receive_dir();
    ASSERT_EQ(receive_dir, receiver_folder / "pc" / "received");
    sender.save_place(receiver_id, "receiver", receiver_password);

    const auto source = folder.path() / "source" / "film.mkv";
    e2e::write_random_file(source, file_size, 19);
    const auto job = sender.queue_send(receiver_id, {source});

    ASSERT_TRUE(hold.wait_held(60s)) << "the receiver never held a third of the file";
    const auto partial = partial_holding(receive_dir, file_size / 3);
    ASSERT_TRUE(partial);
    receiver->kill();
    hold.release();
    const std::uint64_t kept = size_of(*partial).value_or(0);
    ASSERT_LT(kept, file_size) << "the file was whole before the receiver was killed";

    auto restarted = e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, receiver_folder);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(restarted->id(), receiver_id) << "the PC keeps its ID across a restart";
    EXPECT_EQ(size_of(*partial), kept) << "starting again leaves the partial file alone";

    // The first attempt ends when the sender notices that its peer is gone (at the latest when the
    // connection's idle limit passes); the job then waits for its retry.
    const auto waiting = sender.wait_for_job(
        job, [](const app::Job& row) { return !is_running(row.status); }, 120s);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->status, JobStatus::Waiting) << e2e::describe(*waiting);
    const std::uint64_t first_chunks = hold.chunks_sent();

    const auto sent = sender.wait_until_ended(job, 180s);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, JobStatus::Done) << e2e::describe(*sent);
    EXPECT_EQ(sent->message, "Delivered and verified");
    EXPECT_EQ(sent->done, file_size);
    EXPECT_EQ(sent->attempts, 1u);
    const std::uint64_t second_chunks = hold.chunks_sent() - first_chunks;

    const auto received = restarted->incoming(1, 60s);
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().status, "done") << received->front().message;
    EXPECT_EQ(received->front().message, "Received and verified");
    EXPECT_EQ(e2e::file_difference(source, restarted->receive_dir() / "film.mkv"), std::nullopt);
    EXPECT_TRUE(partial_files(receive_dir).empty());

    // The retry started at the partial file's length: every byte of it stayed where it was.
    const std::uint64_t lacking = file_size - kept;
    EXPECT_EQ(second_chunks, (lacking + chunk_size - 1) / chunk_size)
        << "the retry sent " << second_chunks << " chunks for the " << lacking << " bytes the partial file lacked";
    const std::uint64_t sent_first = first_chunks * chunk_size;
    ASSERT_GE(sent_first, kept) << "the receiver held bytes the sender never sent";
    const std::uint64_t sent_again = sent_first + second_chunks * chunk_size - file_size;
    const std::uint64_t not_durable = sent_first - kept;
    EXPECT_LE(sent_again, not_durable + chunk_size - 1);
    std::printf("FIGURE receiver_kill_file_bytes %llu\n", static_cast<unsigned long long>(file_size));
    std::printf("FIGURE receiver_kill_sent_before_kill_bytes %llu\n", static_cast<unsigned long long>(sent_first));
    std::printf("FIGURE receiver_kill_partial_file_bytes %llu\n", static_cast<unsigned long long>(kept));
    std::printf("FIGURE receiver_kill_not_durable_bytes %llu\n", static_cast<unsigned long long>(not_durable));
    std::printf("FIGURE receiver_kill_sent_again_bytes %llu\n", static_cast<unsigned long long>(sent_again));
    restarted->quit();
}

}  // namespace
}  // namespace brivel::faults
