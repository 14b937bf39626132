/*
 * Tests raw QUIC stream halves without session framing. open_streams connects two endpoints from
 * one world, opens a bidirectional stream and writes its first bytes so the peer can accept it. It
 * stores everything in a StreamPair owned by the QuicStream fixture. Tests then run writers and
 * readers together with the awaitable && and || operators, to check flow control under a slow
 * reader, reads after finish(), cancelled reads and reads or writes stopped by a close.
 */
#include <chrono>
#include <numeric>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Two connected endpoints with the raw stream halves of one session.
struct StreamPair {
    MadeEndpoint connecting_endpoint;
    MadeEndpoint accepting_endpoint;
    std::shared_ptr<QuicConnection> connecting;
    std::shared_ptr<QuicConnection> accepting;
    QuicStreamPair out;  // opened by the connecting side
    QuicStreamPair in;   // accepted by the other side
};

// Opens the stream and makes it visible to the peer with `first` bytes.
asio::awaitable<void> open_streams(StreamPair& pair, std::span<const std::uint8_t> first) {
    auto attempt =
        co_await pair.connecting_endpoint.endpoint->connect(pair.accepting_endpoint.endpoint->local_address());
    CO_REQUIRE(attempt.has_value());
    pair.connecting = *attempt;
    auto handshake = co_await pair.connecting->handshake();
    CO_REQUIRE(handshake.has_value());
    auto opened = co_await pair.connecting->open_bidi_stream();
    CO_REQUIRE(opened.has_value());
    pair.out = std::move(*opened);
    auto written = co_await pair.out.send->write_all(first);
    CO_REQUIRE(written.has_value());
    pair.accepting = co_await pair.accepting_endpoint.endpoint->accept();
    CO_REQUIRE(pair.accepting != nullptr);
    auto accepted = co_await pair.accepting->accept_bidi_stream();
    CO_REQUIRE(accepted.has_value());
    pair.in = std::move(*accepted);
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The i/251 term adds one every 251 bytes, so the pattern does not simply repeat every 256 bytes
// and a shifted copy shows up as a mismatch; for example, byte 251 is (1757 + 1) & 0xff = 222.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

class QuicStream : public testing::Test {
protected:
    // Opens the streams with one byte, which the accepting side reads; false when that fails.
    asio::awaitable<bool> open_and_read_hello() {
        const std::uint8_t hello[] = {1};
        co_await open_streams(pair_, hello);
        // A null receive half means open_streams stopped early through CO_REQUIRE.
        if (pair_.in.recv == nullptr) co_return false;
        std::uint8_t first = 0;
        auto first_read = co_await pair_.in.recv->read_exact({&first, 1});
        co_return first_read.has_value() && first == 1;
    }

    QuicWorld world_;
    // world_ is declared before pair_, so it is built first and its endpoint() calls are valid
    // here.
    StreamPair pair_{world_.endpoint(), world_.endpoint(), nullptr, nullptr, {}, {}};
};

TEST_F(QuicStream, MoreThanTheSendWindowArrivesIntactThroughASlowReader) {
    // Three send windows plus 12345 bytes ensure the writer must block on flow control at least
    // three times.
    const std::vector<std::uint8_t> data = pattern(3 * quic_send_window + 12345);
    world_.run([&]() -> asio::awaitable<void> {
        const bool opened = co_await open_and_read_hello();
        CO_REQUIRE(opened);

        auto writing = [&]() -> asio::awaitable<void> {
            // Writes go out in slices of 1,000,000 bytes, the last one shorter.
            for (std::size_t at = 0; at < data.size(); at += 1000000) {
                const std::size_t count = std::min<std::size_t>(1000000, data.size() - at);
                auto written = co_await pair_.out.send->write_all(std::span(data).subspan(at, count));
                EXPECT_TRUE(written.has_value());
            }
        };
        auto reading = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> received(data.size());
            std::size_t at = 0;
            // Read sizes follow 1, 4, 13, 40, ..., 29524, then 88572 mod 70001 + 1 = 18572, so
            // they always stay between 1 and 70001 and rarely line up with packet edges.
            for (std::size_t step = 1; at < received.size(); step = step * 3 % 70001 + 1) {
                const std::size_t count = std::min(step, received.size() - at);
                auto read = co_await pair_.in.recv->read_exact(std::span(received).subspan(at, count));
                EXPECT_TRUE(read.has_value());
                if (!read) break;
                at += count;
                // A 1 ms pause each time the offset is a multiple of 16 makes the reader slower
                // than the writer, so the window fills up.
                if (at % 16 == 0) {
                    co_await pause(std::chrono::milliseconds(1));
                }
            }
            co_return received;
        };
        // && runs both coroutines at once and finishes only when both do, giving the reader's
        // result.
        auto received = co_await (writing() && reading());
        EXPECT_TRUE(received == data);
        pair_.connecting->close(0, "done");
    }());
}

TEST_F(QuicStream, AFinishedStreamEndsAReadWithTheBytesThatArrived) {
    world_.run([&]() -> asio::awaitable<void> {
        const std::uint8_t six[] = {1, 2, 3, 4, 5, 6};
        co_await open_streams(pair_, six);
        CO_REQUIRE(pair_.in.recv != nullptr);
        // finish() marks the end of the stream after the six bytes, so a later write must fail.
        auto finished = co_await pair_.out.send->finish();
        EXPECT_TRUE(finished.has_value());
        auto late = co_await pair_.out.send->write_all(six);
        EXPECT_FALSE(late.has_value());

        std::array<std::uint8_t, 4> buffer{};
        auto whole = co_await pair_.in.recv->read_exact(buffer);
        EXPECT_TRUE(whole.has_value());
        // Only 2 of the 6 bytes remain for a 4-byte read, so it reports FinishedEarly with the 2
        // bytes it did copy.
        auto partial = co_await pair_.in.recv->read_exact(buffer);
        CO_REQUIRE(!partial.has_value());
        EXPECT_EQ(partial.error().kind, ReadExactError::Kind::FinishedEarly);
        EXPECT_EQ(partial.error().bytes_read, 2u);
        // At the very end, a further read reports FinishedEarly with zero bytes.
        auto at_end = co_await pair_.in.recv->read_exact(buffer);
        CO_REQUIRE(!at_end.has_value());
        EXPECT_EQ(at_end.error().kind, ReadExactError::Kind::FinishedEarly);
        EXPECT_EQ(at_end.error().bytes_read, 0u);
        pair_.connecting->close(0, "done");
    }());
}

TEST_F(QuicStream, AReadGivenUpByItsCallerNeverWritesIntoItsBufferAgain) {
    world_.run([&]() -> asio::awaitable<void> {
        const bool opened = co_await open_and_read_hello();
        CO_REQUIRE(opened);
        {
            auto buffer = std::make_unique<std::vector<std::uint8_t>>(4 * 1024 * 1024);
            // Nothing has been sent yet, so the 50 ms pause wins the || race (index 1) and the
            // read is cancelled.
            auto outcome = co_await (pair_.in.recv->read_exact(*buffer) || pause(std::chrono::milliseconds(50)));
            EXPECT_EQ(outcome.index(), 1u);
        }  // the buffer is gone; data arriving now must land elsewhere
        // 2 MiB arrive after the 4 MiB buffer is freed; if the cancelled read still held it, these
        // bytes would be written into freed memory.
        const auto data = pattern(2 * 1024 * 1024);
        auto written = co_await pair_.out.send->write_all(data);
        EXPECT_TRUE(written.has_value());
        // The pause gives the data time to arrive and be handled before the connection closes.
        co_await pause(std::chrono::milliseconds(200));
        pair_.connecting->close(0, "done");
    }());
}

TEST_F(QuicStream, TheEndOfTheConnectionEndsWaitingReadsAndWrites) {
    world_.run([&]() -> asio::awaitable<void> {
        const bool opened = co_await open_and_read_hello();
        CO_REQUIRE(opened);

        // The accepting side never reads what comes in, so the writer fills the window and waits.
        const auto data = pattern(2 * quic_send_window);
        // The write is only created here; it starts when the && below awaits it.
        auto writing = pair_.out.send->write_all(data);
        auto closing = [&]() -> asio::awaitable<void> {
            co_await pause(std::chrono::milliseconds(300));
            pair_.accepting->close(7, "bye");
        };
        std::array<std::uint8_t, 8> buffer{};
        // The close is spawned apart from the awaited pair, so it fires after 300 ms while both
        // waits are still pending.
        asio::co_spawn(co_await asio::this_coro::executor, closing(), asio::detached);
        // Both the blocked write and a read on the connecting side's own receive half, which never
        // gets data, must end with the peer's close code and reason.
        auto outcome = co_await (std::move(writing) && pair_.out.recv->read_exact(buffer));
        const auto& written = std::get<0>(outcome);
        const auto& read = std::get<1>(outcome);
        CO_REQUIRE(!written.has_value());
        EXPECT_EQ(written.error().text, "closed by peer: bye (code 7)");
        CO_REQUIRE(!read.has_value());
        EXPECT_EQ(read.error().kind, ReadExactError::Kind::Failed);
        EXPECT_EQ(read.error().text, "closed by peer: bye (code 7)");
    }());
}

}  // namespace
}  // namespace brivel::transport::test
