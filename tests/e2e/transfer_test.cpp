// Files sent from one PC to another end to end: directly, through each relay, and resumed after a stop.
#include <gtest/gtest.h>

#include "brivel/app/jobs/job_list.hpp"
#include "e2e_fixture.hpp"

namespace brivel::e2e {
namespace {

using app::JobStatus;

constexpr auto transfer_limit = 30s;

// A folder with an empty file, a file of three chunks, nested folders and a name with blanks and accents.
std::filesystem::path make_photo_folder(const std::filesystem::path& folder) {
    write_random_file(folder / "empty.txt", 0, 1);
    write_random_file(folder / "three chunks.bin", 150'000, 2);
    write_random_file(folder / "big.raw", 3'000'000, 3);
    write_random_file(folder / "trip" / "day 1" / "café.jpg", 70'000, 4);
    write_random_file(folder / "trip" / "day 2" / "beach.jpg", 65'536, 5);
    write_random_file(folder / "trip" / "notes.txt", 1, 6);
    return folder;
}

class Transfer : public EndToEnd {
protected:
    // Sends the photo folder and one single file; both sides end done and the files arrive unchanged.
    void send_and_verify(bool relayed) {
        const auto photos = make_photo_folder(source("photos"));
        const auto single = source("single.pdf");
        write_random_file(single, 200'001, 7);

        const auto id = sender->queue_send(receiver->id(), {photos, single});
        const auto sent = sender->wait_until_ended(id, transfer_limit);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, JobStatus::Done) << describe(*sent);
        EXPECT_EQ(sent->message, "Delivered and verified");
        EXPECT_EQ(sent->done, sent->total);
        EXPECT_EQ(sent->total, tree_size(photos).bytes + 200'001);
        EXPECT_EQ(sent->relay, relayed);

        const auto received = receiver->wait_for_incoming(1, transfer_limit);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].status, JobStatus::Done) << describe(received[0]);
        EXPECT_EQ(received[0].message, "Received and verified");
        EXPECT_EQ(received[0].peer_id, sender->id());
        EXPECT_EQ(received[0].relay, relayed);
        EXPECT_EQ(received[0].done, sent->total);

        EXPECT_EQ(tree_difference(photos, receiver->receive_dir() / "photos"), std::nullopt);
        EXPECT_EQ(file_difference(single, receiver->receive_dir() / "single.pdf"), std::nullopt);
        EXPECT_EQ(tree_size(receiver->partial_dir()).files, 0u);
        EXPECT_TRUE(
            eventually([&] { return receiver->toasts().shown() == std::vector<std::uint64_t>{received[0].id}; }));
        EXPECT_EQ(history_lines(*sender, 1), 1u);
        EXPECT_EQ(history_lines(*receiver, 1), 1u);
    }

    TestPc* sender = &world.add_pc({.name = "sender"});
    TestPc* receiver = &world.add_pc({.name = "receiver"});
};

TEST_F(Transfer, FolderAndFileArriveDirectlyByteForByte) {
    start_servers();
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    send_and_verify(false);
    EXPECT_EQ(log_of("relay").find("pair complete"), std::string::npos) << "the relay was not used";
}

// On Linux "\" is an ordinary character in a file name, while the receiving PC splits offered names at it. The
// sender offers it as "_", so each such file arrives beside its siblings, and none of them makes the receiver
// refuse the folder or write anything outside it.
TEST_F(Transfer, NamesWithABackslashArriveInsideTheSentFolder) {
    start_servers();
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    const auto folder = source("odd names");
    const std::vector<std::pair<std::string, std::string>> sent_as = {
        {"back\\slash.txt", "back_slash.txt"},
        {"..\\up.txt", ".._up.txt"},
        {"\\lead.txt", "_lead.txt"},
        {"plain.txt", "plain.txt"},
    };
    std::uint64_t seed = 20;
    for (const auto& [on_disk, arrives_as] : sent_as) {
        ++seed;
        write_random_file(folder / on_disk, 70'000 + seed, seed);
    }

    const auto id = sender->queue_send(receiver->id(), {folder});
    const auto sent = sender->wait_until_ended(id, transfer_limit);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, JobStatus::Done) << describe(*sent);
    const auto received = receiver->wait_for_incoming(1, transfer_limit);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, JobStatus::Done) << describe(received[0]);

    const auto arrived = receiver->receive_dir() / "odd names";
    for (const auto& [on_disk, arrives_as] : sent_as) {
        EXPECT_EQ(file_difference(folder / on_disk, arrived / arrives_as), std::nullopt) << on_disk;
    }
    EXPECT_EQ(tree_size(arrived).files, sent_as.size());
    EXPECT_EQ(tree_size(receiver->receive_dir()).files, sent_as.size());
    // Nothing landed beside the receive folder either, in the receiving PC's own folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(receiver->receive_dir().parent_path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name != "up.txt" && name != "lead.txt" && name != "slash.txt") << entry.path();
    }
}

// The PCs never learn each other's addresses, so their sessions have to go through a relay.
using RelayedTransfer = Transfer;

TEST_F(RelayedTransfer, FolderArrivesThroughTheUdpRelay) {
    start_servers(RelayList::UdpThenTcp, true);
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    send_and_verify(true);
    const auto relay_log = log_of("relay");
    EXPECT_NE(relay_log.find("brivel_relay::udp: client joined; pair complete"), std::string::npos) << relay_log;
    EXPECT_EQ(relay_log.find("brivel_relay::tcp: client joined; pair complete"), std::string::npos) << relay_log;
}

TEST_F(RelayedTransfer, FolderArrivesThroughTheTcpRelayWhenNoUdpRelayAnswers) {
    start_servers(RelayList::DeadUdpThenTcp, true);
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    send_and_verify(true);
    const auto relay_log = log_of("relay");
    EXPECT_NE(relay_log.find("brivel_relay::tcp: client joined; pair complete"), std::string::npos) << relay_log;
}

// The relayed path crosses a link that loses 5% of the datagrams and delays each by 50 ms, each way (what
// the network-namespace test does with netem, where the kernel has it). The PCs keep the program's own time
// limits, which such a link needs. The congestion control sends about 70 KB/s over such a link, so the file
// is a few megabytes: enough for many losses, of data and of acknowledgements, to be repaired.
class LossyLink : public EndToEnd {
protected:
    TestPc* sender = &world.add_pc({.name = "sender", .send = {}, .receive = {}});
    TestPc* receiver = &world.add_pc({.name = "receiver", .send = {}, .receive = {}});
};

TEST_F(LossyLink, FileArrivesVerifiedThroughTheRelay) {
    start_servers(RelayList::UdpThenTcp, true, LinkFaults{.loss = 0.05, .delay = 50ms});
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    const auto file = source("data.bin");
    write_random_file(file, 2'000'000, 42);

    const auto id = sender->queue_send(receiver->id(), {file});
    const auto sent = sender->wait_until_ended(id, 240s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, JobStatus::Done) << describe(*sent);
    const auto received = receiver->wait_for_incoming(1, 30s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, JobStatus::Done) << describe(received[0]);
    EXPECT_EQ(file_difference(file, receiver->receive_dir() / "data.bin"), std::nullopt);
    EXPECT_GT(servers->udp_link()->dropped(), 50u);
}

TEST_F(Transfer, StoppedSenderResumesFromThePartialFileAndSendsOnlyTheRest) {
    constexpr std::uint64_t size = 96ull << 20;
    start_servers();
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    const auto video = source("video.mkv");
    write_random_file(video, size, 11);

    // The stop comes once the receiver holds its first megabyte: the sender is held after that chunk until the
    // job is cancelled, so no more of the file passes meanwhile.
    SendHold hold([partial = receiver->partial_dir()] {
        try {
            return tree_size(partial).bytes >= (1u << 20);
        } catch (const std::filesystem::filesystem_error&) {
            return false;  // not made yet, or a file went while it was read
        }
    });
    sender->handle().fault_hook = hold.hook();
    const auto first = sender->queue_send(receiver->id(), {video});
    ASSERT_TRUE(hold.wait_held(transfer_limit)) << "the receiver never held a megabyte";
    const auto midway = sender->job(first);
    ASSERT_TRUE(midway && midway->status == JobStatus::Transferring) << (midway ? describe(*midway) : "no job");
    app::cancel_job(sender->state().jobs, first);
    hold.release();
    const auto cancelled = sender->wait_until_ended(first, transfer_limit);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, JobStatus::Cancelled) << describe(*cancelled);

    const auto interrupted = receiver->wait_for_incoming(1, transfer_limit);
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0].status, JobStatus::Failed);
    EXPECT_TRUE(interrupted[0].message.starts_with("interrupted: ")) << interrupted[0].message;
    EXPECT_TRUE(interrupted[0].message.ends_with(". It will continue if sent again.")) << interrupted[0].message;
    EXPECT_FALSE(std::filesystem::exists(receiver->receive_dir() / "video.mkv"));
    const auto kept = tree_size(receiver->partial_dir());
    ASSERT_EQ(kept.files, 1u);
    EXPECT_GT(kept.bytes, 0u);
    EXPECT_LT(kept.bytes, size);

    // Sent again: the receiver offers the kept length as the resume position, and takes only chunks that
    // continue from there (any other offset would end the transfer as out of order).
    const auto second = sender->queue_send(receiver->id(), {video});
    const auto done = sender->wait_until_ended(second, transfer_limit);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Done) << describe(*done);

    const auto received = receiver->wait_for_incoming(2, transfer_limit);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].status, JobStatus::Done) << describe(received[1]);
    EXPECT_EQ(file_difference(video, receiver->receive_dir() / "video.mkv"), std::nullopt);
    EXPECT_EQ(tree_size(receiver->partial_dir()).files, 0u);
}

}  // namespace
}  // namespace brivel::e2e
