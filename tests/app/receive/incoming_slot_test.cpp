// The admission slots of receive tasks: 8 in all, at most 2 for one caller ID that has not signed in, each
// given back by its holder.
#include "brivel/app/receive/incoming_slot.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/receive/receive_task.hpp"
#include "ready_wait.hpp"
#include "receive_test_support.hpp"
#include "signaling_test_support.hpp"
#include "test_app_state.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fills every slot, two for each of four callers from `first_caller` on.
std::vector<IncomingSlot> fill(IncomingSlots& slots, std::uint64_t first_caller = 1000) {
    std::vector<IncomingSlot> held;
    for (std::uint32_t i = 0; i < max_incoming_slots; ++i) {
        auto slot = IncomingSlot::take(slots, first_caller + i / max_incoming_slots_per_caller);
        if (slot) held.push_back(std::move(*slot));
    }
    return held;
}

TEST(IncomingSlots, EightAreTakenAndEachIsGivenBack) {
    IncomingSlots slots;
    auto held = fill(slots);
    ASSERT_EQ(held.size(), max_incoming_slots);
    EXPECT_EQ(slots.held(), 8u);
    EXPECT_FALSE(IncomingSlot::take(slots, 1));  // a caller holding none is refused too when all are taken
    EXPECT_EQ(slots.held(), 8u);
    held.pop_back();
    EXPECT_EQ(slots.held(), 7u);
    EXPECT_TRUE(IncomingSlot::take(slots, 1));  // taken and given back at once
    EXPECT_EQ(slots.held(), 7u);
    held.clear();
    EXPECT_EQ(slots.held(), 0u);
    EXPECT_EQ(slots.held_by(1000), 0u);
}

TEST(IncomingSlots, OneCallerHoldsAtMostTwoAndLeavesSixForOthers) {
    constexpr std::uint64_t flooder = 111'111'111;
    IncomingSlots slots;
    std::vector<IncomingSlot> flood;
    for (int offer = 0; offer < 20; ++offer) {
        if (auto slot = IncomingSlot::take(slots, flooder)) flood.push_back(std::move(*slot));
    }
    EXPECT_EQ(flood.size(), max_incoming_slots_per_caller);
    EXPECT_EQ(slots.held_by(flooder), 2u);

    // Everyone else still finds the other six.
    auto others = fill(slots, 2000);
    EXPECT_EQ(others.size(), max_incoming_slots - max_incoming_slots_per_caller);
    EXPECT_EQ(slots.held(), 8u);

    // A slot the flooder gives back is free for the flooder again, never a third one.
    flood.pop_back();
    EXPECT_EQ(slots.held_by(flooder), 1u);
    auto again = IncomingSlot::take(slots, flooder);
    ASSERT_TRUE(again);
    EXPECT_FALSE(IncomingSlot::take(slots, flooder));
}

// A caller that has signed in has proven the password: its slots leave its share (a sender restarted while a
// receive of its last attempt still waits is let in) but stay among the 8.
TEST(IncomingSlots, ASignedInCallersSlotLeavesItsShare) {
    constexpr std::uint64_t sender = 7;
    IncomingSlots slots;
    auto first = IncomingSlot::take(slots, sender);
    auto second = IncomingSlot::take(slots, sender);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(IncomingSlot::take(slots, sender));

    first->signed_in();
    first->signed_in();  // once is what counts
    EXPECT_EQ(slots.held_by(sender), 1u);
    EXPECT_EQ(slots.held(), 2u);
    auto third = IncomingSlot::take(slots, sender);
    ASSERT_TRUE(third);
    EXPECT_FALSE(IncomingSlot::take(slots, sender));

    first.reset();
    EXPECT_EQ(slots.held_by(sender), 2u);
    EXPECT_EQ(slots.held(), 2u);
    second.reset();
    third.reset();
    EXPECT_EQ(slots.held_by(sender), 0u);
    EXPECT_EQ(slots.held(), 0u);
}

TEST(IncomingSlots, AMovedSlotIsGivenBackOnce) {
    IncomingSlots slots;
    {
        auto slot = IncomingSlot::take(slots, 5);
        ASSERT_TRUE(slot);
        IncomingSlot moved = std::move(*slot);
        EXPECT_EQ(slots.held_by(5), 1u);
    }
    EXPECT_EQ(slots.held(), 0u);
    EXPECT_EQ(slots.held_by(5), 0u);
}

// A receiving PC whose signaling server takes the connection and never answers, so that every receive task
// waits there holding whatever slot it took. A task takes its slot, or finds none, in its first step, so running
// what is ready (`poll`) is enough to see it, however slow the machine.
class WaitingReceiveTasks : public ::testing::Test {
protected:
    WaitingReceiveTasks()
        : silent_(listener_io_, {asio::ip::make_address("127.0.0.1"), 0}),
          app_(fmt::format("ws://127.0.0.1:{}/ws", silent_.local_endpoint().port())) {}

    AppState& state() { return app_.state(); }
    AppHandle handle(asio::io_context& io) {
        return AppHandle{state(), signaling::test::quick_signaling_app(), io.get_executor(), pool_, nullptr, {}, {}};
    }

    signaling::test::ScopedEnv no_stun_{"BRIVEL_STUN", "none"};
    asio::io_context listener_io_;
    asio::ip::tcp::acceptor silent_;
    signaling::test::TestAppState app_;
    asio::thread_pool pool_{1};
};

// A task dropped while it waits (its run time goes away) gives its slot back; one without a slot leaves the
// slots alone.
TEST_F(WaitingReceiveTasks, DroppedTaskGivesItsSlotBack) {
    for (const bool slots_full : {false, true}) {
        SCOPED_TRACE(slots_full ? "no slot left" : "slot taken");
        std::vector<IncomingSlot> held;
        if (slots_full) held = fill(state().active_incoming);
        const std::uint32_t before = state().active_incoming.held();
        {
            asio::io_context io;
            AppHandle app = handle(io);
            asio::co_spawn(io, receive_incoming_transfer(app, 1, 2), asio::detached);
            io.poll();
            EXPECT_EQ(state().active_incoming.held(), slots_full ? before : before + 1);
        }
        EXPECT_EQ(state().active_incoming.held(), before);
    }
}

// Offers that name one caller ID, however many, take 2 slots; an offer from another ID still gets one.
TEST_F(WaitingReceiveTasks, FloodOfOffersFromOneIdLeavesSlotsForOthers) {
    constexpr std::uint64_t flooder = 111'111'111;
    constexpr std::uint64_t sender = 222'222'222;
    asio::io_context io;
    AppHandle app = handle(io);
    for (std::uint64_t session = 1; session <= 20; ++session) {
        asio::co_spawn(io, receive_incoming_transfer(app, session, flooder), asio::detached);
    }
    io.poll();
    EXPECT_EQ(state().active_incoming.held_by(flooder), max_incoming_slots_per_caller);
    EXPECT_EQ(state().active_incoming.held(), max_incoming_slots_per_caller);

    asio::co_spawn(io, receive_incoming_transfer(app, 21, sender), asio::detached);
    io.poll();
    EXPECT_EQ(state().active_incoming.held_by(sender), 1u);
    EXPECT_EQ(state().active_incoming.held(), max_incoming_slots_per_caller + 1);

    // The server goes away, so every task ends (rather than being dropped while others wait behind it) and
    // gives back what it holds.
    silent_.close();
    io.run_for(brivel::test::ready_limit(60s));
    EXPECT_EQ(state().active_incoming.held(), 0u);
}

// A sender at its share is declined as a full house is, with the same text, while the other slots stay free;
// once it signs in on one of them, it is let in again.
TEST(IncomingSlotsEndToEnd, ASenderAtItsShareIsDeclinedLikeAFullHouse) {
    auto log = receive_test::capture_log();
    receive_test::ReceivePair pair;
    IncomingSlots& slots = pair.receiver().active_incoming;
    std::vector<IncomingSlot> held;
    for (std::uint32_t i = 0; i < max_incoming_slots_per_caller; ++i) {
        held.push_back(*IncomingSlot::take(slots, pair.sender_id()));
    }

    auto refused = pair.try_connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, transfer::FailureKind::Retry);
    ASSERT_TRUE(receive_test::wait_until(
        [&] { return receive_test::records_with(*log, incoming_failed_message).size() == 1; }));
    const auto failed = receive_test::records_with(*log, incoming_failed_message);
    EXPECT_EQ(receive_test::field(failed[0], "error"), "too many connections at once");
    EXPECT_EQ(slots.held(), max_incoming_slots_per_caller);

    // The server's answer to the refused attempt's late candidates must not reach the next attempt.
    receive_test::run(signaling::test::pause_for(200ms));
    held.front().signed_in();
    auto peer = pair.connect();
    const auto answer = receive_test::run([&]() -> asio::awaitable<transport::SessionMessage> {
        auto asking = receive_test::send(*peer.transport, transport::CheckOnly{});
        co_await std::move(asking);
        auto confirmed = co_await receive_test::next_message(*peer.transport);
        transport::close_connection_done(peer.transport->connection());
        co_return confirmed;
    }());
    EXPECT_TRUE(std::holds_alternative<transport::CheckConfirmed>(answer));
    held.clear();
}

}  // namespace
}  // namespace brivel::app
