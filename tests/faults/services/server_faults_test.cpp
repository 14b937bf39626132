// The servers fail under running PCs: the relay that carries a send dies midway and comes back; the signaling
// server dies and comes back on the same address. The PCs are test PCs in this process; the servers are our own
// programs as child processes on loopback.
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/signaling/presence.hpp"
#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "e2e_fixture.hpp"

namespace brivel::e2e {
namespace {

using app::JobStatus;

// Long enough for a loaded two-core machine: a dead path is noticed by the QUIC idle time-out (30 s), and a
// retry follows 10 s later.
constexpr auto ending_limit = 180s;

bool waiting_or_ended(const app::Job& job) {
    return job.status == JobStatus::Waiting || has_ended(job.status);
}

// Whether `holds` becomes true within `limit` (scaled by `test::ready_limit`).
template <typename Predicate>
bool within(std::chrono::seconds limit, Predicate holds) {
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(limit);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The bytes that the receiver holds of unfinished files.
std::uint64_t held_partial(TestPc& receiver) {
    try {
        return tree_size(receiver.partial_dir()).bytes;
    } catch (const std::filesystem::filesystem_error&) {
        return 0;  // not made yet, or a file went while it was read
    }
}

// The PCs never learn each other's addresses, so the send goes through the relay that the list names first
// that answers: the UDP relay, or with a dead UDP relay in the list, the TCP relay.
class RelayDies : public EndToEnd, public ::testing::WithParamInterface<RelayList> {
protected:
    TestPc* sender = &world.add_pc({.name = "sender"});
    TestPc* receiver = &world.add_pc({.name = "receiver"});
};

TEST_P(RelayDies, SendWaitsForItsRetryAndCompletesWhenTheRelayIsBack) {
    constexpr std::uint64_t size = 128ull << 20;
    start_servers(GetParam(), true);
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    const auto film = source("film.bin");
    write_random_file(film, size, 19);

    // The relay dies once the receiver holds its first megabyte; the sender is held after that chunk until then.
    SendHold hold([receiver = receiver] { return held_partial(*receiver) >= (1u << 20); });
    sender->handle().fault_hook = hold.hook();
    const auto id = sender->queue_send(receiver->id(), {film});
    ASSERT_TRUE(hold.wait_held(60s)) << "the receiver never held a megabyte";
    servers->relay().kill();
    const auto midway = sender->job(id);
    hold.release();
    ASSERT_TRUE(midway && midway->status == JobStatus::Transferring && midway->relay)
        << (midway ? describe(*midway) : "no job");
    const auto killed_at = app::unix_now();

    // The relayed path is gone: the run ends as one to be retried, with its retry time, and writes no history.
    const auto waiting = sender->wait_for_job(id, waiting_or_ended, ending_limit);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->status, JobStatus::Waiting) << describe(*waiting);
    EXPECT_EQ(waiting->attempts, 1u);
    EXPECT_GE(waiting->retry_at, killed_at + 10);
    EXPECT_LE(waiting->retry_at, app::unix_now() + 10);
    EXPECT_FALSE(waiting->message.empty());
    EXPECT_EQ(history_lines(*sender, 0), 0u);

    // The receiver gives its half of the interrupted transfer up and keeps the partial file.
    const auto interrupted = receiver->wait_for_incoming(1, ending_limit);
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0].status, JobStatus::Failed) << describe(interrupted[0]);
    EXPECT_TRUE(interrupted[0].message.starts_with("interrupted: ")) << interrupted[0].message;
    EXPECT_GT(held_partial(*receiver), 0u);

    auto back = servers->relay().start_again();
    ASSERT_TRUE(back) << back.error();
    const auto done = sender->wait_until_ended(id, ending_limit);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Done) << describe(*done);
    EXPECT_TRUE(done->relay);
    EXPECT_GE(done->attempts, 1u);

    const auto received = receiver->wait_for_incoming(2, ending_limit);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].status, JobStatus::Done) << describe(received[1]);
    EXPECT_EQ(file_difference(film, receiver->receive_dir() / "film.bin"), std::nullopt);
    EXPECT_EQ(tree_size(receiver->partial_dir()).files, 0u);
    EXPECT_EQ(history_lines(*sender, 1), 1u);
    EXPECT_EQ(history_lines(*receiver, 2), 2u);
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayDies, ::testing::Values(RelayList::UdpThenTcp, RelayList::DeadUdpThenTcp),
                         [](const auto& relays) {
                             return relays.param == RelayList::UdpThenTcp ? std::string("UdpRelay")
                                                                          : std::string("TcpRelay");
                         });

// Both PCs keep their registration up with the supervisor (quick passes), and the sender asks for the presence
// of its saved place.
class SignalingRestarts : public EndToEnd {
protected:
    static PcOptions options(std::string name) {
        PcOptions pc{.name = std::move(name)};
        pc.signaling.timings.supervisor_pause = 1s;
        pc.signaling.timings.presence_pause = 1s;
        return pc;
    }

    // The ID under which the PC's live connection is registered; 0 when it has none.
    static std::uint64_t registered_id(TestPc& pc) {
        const auto client = app::current_signaling_connection(pc.state());
        return client ? client->id() : 0;
    }

    static bool sees_online(TestPc& pc, std::uint64_t id) {
        const auto online = pc.state().online_peers.lock_anyway();
        return online->has_value() && (*online)->contains(id);
    }

    static bool has_no_presence(TestPc& pc) { return !pc.state().online_peers.lock_anyway()->has_value(); }

    TestPc* sender = &world.add_pc(options("sender"));
    TestPc* receiver = &world.add_pc(options("receiver"));
};

TEST_F(SignalingRestarts, PcsRegisterAgainUnderTheirIdsPresenceRecoversAndAQueuedSendGoesThrough) {
    start_servers();
    go_online({sender, receiver});
    save_receiver(*sender, *receiver);
    boost::asio::co_spawn(world.executor(), app::presence_task(sender->state(), sender->handle().signaling.timings),
                          boost::asio::detached);
    ASSERT_TRUE(within(30s, [&] { return sees_online(*sender, receiver->id()); }));
    const auto sender_id = sender->id();
    const auto receiver_id = receiver->id();
    ASSERT_NE(sender_id, receiver_id);

    servers->signaling().kill();
    ASSERT_TRUE(within(30s, [&] { return registered_id(*sender) == 0 && registered_id(*receiver) == 0; }));
    ASSERT_TRUE(within(30s, [&] { return has_no_presence(*sender); }));

    // Queued while the server is away: the run cannot reach the other PC and waits for its retry.
    const auto photos = source("photos");
    write_many_files(photos, 20, 10'000, 5);
    const auto id = sender->queue_send(receiver_id, {photos});
    const auto waiting = sender->wait_for_job(id, waiting_or_ended, ending_limit);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->status, JobStatus::Waiting) << describe(*waiting);

    auto back = servers->signaling().start_again();
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(
        within(60s, [&] { return registered_id(*sender) == sender_id && registered_id(*receiver) == receiver_id; }))
        << "registered as " << registered_id(*sender) << " and " << registered_id(*receiver);
    EXPECT_TRUE(within(60s, [&] { return sees_online(*sender, receiver_id); }));

    const auto done = sender->wait_until_ended(id, ending_limit);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Done) << describe(*done);
    const auto received = receiver->wait_for_incoming(1, ending_limit);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, JobStatus::Done) << describe(received[0]);
    EXPECT_EQ(received[0].peer_id, sender_id);
    EXPECT_EQ(tree_difference(photos, receiver->receive_dir() / "photos"), std::nullopt);
    EXPECT_EQ(history_lines(*sender, 1), 1u);
    EXPECT_EQ(history_lines(*receiver, 1), 1u);
}

}  // namespace
}  // namespace brivel::e2e
