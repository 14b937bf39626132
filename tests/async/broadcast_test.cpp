/*
 * Tests for the broadcast channel, both through `try_recv` and through `co_await recv()` on an
 * io_context. They check that each receiver sees only values sent after it subscribed and that a
 * receiver that falls more than the capacity behind is told how many it missed. They also check
 * that the channel reports Closed only once every sender copy is gone and the held values are
 * read. Senders are copied to model several senders, and one copy is driven from a second thread.
 */
#include "brivel/async/broadcast.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace brivel::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Lag = BroadcastError;
using Got = std::expected<int, BroadcastError>;

// Spawns the coroutine with a future and runs the context until it has no work left; `restart`
// lets a context that already ran out of work run again. `get` returns the coroutine's value or
// rethrows what it threw.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> coroutine) {
    auto result = asio::co_spawn(io, std::move(coroutine), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

// `early` gets both values; `late` gets only 2, and a further read finds nothing and returns an
// error rather than waiting.
TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
    BroadcastSender<int> sender(64);
    auto early = sender.subscribe();
    sender.send(1);
    auto late = sender.subscribe();
    sender.send(2);

    EXPECT_EQ(early.try_recv(), Got(1));
    EXPECT_EQ(early.try_recv(), Got(2));
    EXPECT_EQ(late.try_recv(), Got(2));
    EXPECT_FALSE(late.try_recv().has_value());
}

// `send` returns the number of receivers it reached: 0 before any subscribe, 1 after.
TEST(Broadcast, ValueSentWithoutReceiversIsDropped) {
    BroadcastSender<int> sender(64);
    EXPECT_EQ(sender.send(1), 0u);
    auto receiver = sender.subscribe();
    EXPECT_EQ(sender.send(2), 1u);
    EXPECT_EQ(receiver.try_recv(), Got(2));
}

// With capacity 64 and 70 sends, the first 70 - 64 = 6 values were overwritten. The first read
// reports Lagged with count 6, and reading resumes at value 6, the oldest still held.
TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
    BroadcastSender<int> sender(64);
    auto slow = sender.subscribe();
    for (int i = 0; i < 70; ++i) EXPECT_EQ(sender.send(i), 1u);

    auto first = slow.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::unexpected(Lag{Lag::Kind::Lagged, 6}));
    for (int i = 6; i < 70; ++i) EXPECT_EQ(slow.try_recv(), Got(i));
    EXPECT_FALSE(slow.try_recv().has_value());
}

// With capacity 4, `fast` drains each value at once while `slow` reads nothing. After 10 sends,
// `slow` missed 10 - 4 = 6 and resumes at 6, so one receiver's lag never costs the other anything.
TEST(Broadcast, ReceiverKeepingUpLosesNothingWhileAnotherLags) {
    BroadcastSender<int> sender(4);
    auto fast = sender.subscribe();
    auto slow = sender.subscribe();
    for (int i = 0; i < 10; ++i) {
        sender.send(i);
        EXPECT_EQ(fast.try_recv(), Got(i));
    }
    EXPECT_EQ(*slow.try_recv(), std::unexpected(Lag{Lag::Kind::Lagged, 6}));
    EXPECT_EQ(slow.try_recv(), Got(6));
}

// `second` is a copy of the sender and keeps the channel open after `first` is reset. Closed
// (count 0) comes only after both copies are gone and value 2 has been read.
TEST(Broadcast, ClosedOnlyAfterEverySenderIsGoneAndEverythingIsRead) {
    std::optional<BroadcastSender<int>> first(std::in_place, 64);
    auto receiver = first->subscribe();
    std::optional<BroadcastSender<int>> second(*first);
    first->send(1);
    first.reset();
    EXPECT_EQ(receiver.try_recv(), Got(1));
    EXPECT_FALSE(receiver.try_recv().has_value()) << "one sender is still there";
    second->send(2);
    second.reset();
    EXPECT_EQ(receiver.try_recv(), Got(2));
    EXPECT_EQ(*receiver.try_recv(), std::unexpected(Lag{Lag::Kind::Closed, 0}));
}

// The timer callback runs on the same context while the coroutine waits in `recv`. Sending 7 wakes
// the first wait, and resetting the only sender ends the second one with Closed.
TEST(Broadcast, WaitingReceiverWakesForValueAndForClose) {
    asio::io_context io;
    std::optional<BroadcastSender<int>> sender(std::in_place, 64);
    auto receiver = sender->subscribe();
    auto received = run(io, [&]() -> asio::awaitable<std::vector<Got>> {
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        later.async_wait([&](auto) {
            sender->send(7);
            sender.reset();
        });
        std::vector<Got> out;
        out.push_back(co_await receiver.recv());
        out.push_back(co_await receiver.recv());
        co_return out;
    }());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], Got(7));
    EXPECT_EQ(received[1], std::unexpected(Lag{Lag::Kind::Closed, 0}));
}

// The timer should win the race, which cancels the pending `recv`. Index 0 would mean `recv`
// returned before anything was sent (-1). A later send must still reach a new `recv`, so 5 is
// expected rather than -2.
TEST(Broadcast, CancelledWaitLosesNothing) {
    asio::io_context io;
    BroadcastSender<int> sender(64);
    auto receiver = sender.subscribe();
    auto outcome = run(io, [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto raced = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) co_return -1;
        sender.send(5);
        auto value = co_await receiver.recv();
        co_return value.value_or(-2);
    }());
    EXPECT_EQ(outcome, 5);
}

// The producer thread starts only inside the coroutine, after `subscribe`, so no value is sent
// before the receiver exists. A capacity of 1024 above the 1000 sends means no lag can occur. Any
// gap or reordering returns -2, and the sum must be 0 + 1 + ... + 999 = 499500.
TEST(Broadcast, SendersOnOtherThreadsReachAWaitingReceiverInOrder) {
    asio::io_context io;
    BroadcastSender<int> sender(1024);
    auto receiver = sender.subscribe();
    constexpr int count = 1000;
    std::thread producer;
    auto sum = run(io, [&]() -> asio::awaitable<long> {
        producer = std::thread([&sender] {
            auto own = sender;
            for (int i = 0; i < count; ++i) own.send(i);
        });
        long total = 0;
        int expected = 0;
        while (expected < count) {
            auto value = co_await receiver.recv();
            if (!value) co_return -1;
            if (*value != expected++) co_return -2;
            total += *value;
        }
        co_return total;
    }());
    producer.join();
    EXPECT_EQ(sum, static_cast<long>(count) * (count - 1) / 2);
}

}  // namespace
}  // namespace brivel::async
