/*
 * Tests recv_message_timeout over an in-memory session. One test receives a message in time. Two
 * run out the deadline: one where nothing is sent, one where a message stops partway. One finds
 * the connection closed and checks the error's text, its cause and its retry classification. Each
 * test spawns one coroutine on the fixture's io_context and reads the result only after io.run()
 * returns.
 */
#include "brivel/transfer/recv_message_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brivel/transport/memory_stream.hpp"

namespace brivel::transfer {
namespace {

using namespace std::chrono_literals;
using Received = std::expected<transport::SessionMessage, TransferError>;

class RecvMessageTimeout : public ::testing::Test {
protected:
    // Runs `step` (which may write on the connecting end first) and then one receive on the receiving end.
    template <typename Step>
    Received receive_after(Step step, std::chrono::steady_clock::duration deadline) {
        // The receiving end is moved out of the session, so receive_after can be called only once
        // per test.
        auto receiving = std::move(session.receiving).into_transport();
        // If the coroutine never reaches the assignment, the optional stays empty and value()
        // throws bad_optional_access, which fails the test.
        std::optional<Received> result;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The step runs to its end before the receive begins, so bytes it writes are
                // already waiting when the deadline starts.
                co_await step();
                result = co_await recv_message_timeout(*receiving, deadline);
            },
            boost::asio::detached);
        // run() blocks until the spawned coroutine has finished, including any wait on the
        // deadline.
        io.run();
        return std::move(result).value();
    }

    boost::asio::io_context io;
    transport::MemorySession session = transport::make_memory_session();
};

TEST_F(RecvMessageTimeout, ReturnsTheNextMessage) {
    // Only this test moves the connecting end out. The others reach session.connecting directly
    // for raw writes or a close.
    auto connecting = std::move(session.connecting).into_transport();
    auto received = receive_after(
        [&]() -> boost::asio::awaitable<void> {
            auto sent = co_await transport::send_session_message(*connecting, transport::CheckOnly{});
            EXPECT_TRUE(sent);
        },
        10s);
    ASSERT_TRUE(received);
    EXPECT_TRUE(std::holds_alternative<transport::CheckOnly>(*received));
}

TEST_F(RecvMessageTimeout, SilenceTimesOut) {
    // Nothing is ever sent, so the 20 ms deadline passes with the receive still waiting.
    auto received = receive_after([]() -> boost::asio::awaitable<void> { co_return; }, 20ms);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), TransferError::TimedOut{});
}

TEST_F(RecvMessageTimeout, DeadlineWhileAMessageIsHalfReceivedTimesOut) {
    auto received = receive_after(
        [&]() -> boost::asio::awaitable<void> {
            // Seven bytes are written and nothing follows, so the receive is left inside a
            // message. The deadline still applies after some bytes have arrived.
            const std::uint8_t half_frame[] = {0, 0, 0, 10, 7, 0, 0};
            // These raw bytes go straight onto the send stream and bypass send_session_message.
            auto written = co_await session.connecting.send->write_all(half_frame);
            EXPECT_TRUE(written);
        },
        20ms);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), TransferError::TimedOut{});
}

TEST_F(RecvMessageTimeout, BrokenConnectionIsAConnectionError) {
    auto received = receive_after(
        [&]() -> boost::asio::awaitable<void> {
            // Closing the sending side's connection makes the receiver's read fail. That failure,
            // not the 10 s deadline, ends the receive.
            session.connecting.connection->close(0, "done");
            co_return;
        },
        10s);
    ASSERT_FALSE(received);
    // The error wraps the transport Read error as its source. The display adds "connection lost: "
    // before the transport's own text, and the error is classified for a retry.
    ASSERT_TRUE(received.error().is<TransferError::Durezudion>());
    EXPECT_TRUE(received.error().source()->is<transport::TransportError::Read>());
    EXPECT_TRUE(received.error().display().starts_with("connection lost: QUIC read failed: "))
        << received.error().display();
    EXPECT_EQ(classify_transfer_error(received.error()).kind, FailureKind::Retry);
}

}  // namespace
}  // namespace brivel::transfer
