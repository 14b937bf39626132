/*
 * Tests accept_session, which waits on a QUIC endpoint and returns a session for the first
 * connection whose bidirectional stream delivers a frame. It fails when its time limit passes or
 * the endpoint stops accepting. Peers run as coroutines beside the wait inside QuicWorld, joined
 * with the awaitable && operator so both sides finish before the result is checked. A captured log
 * then shows which connection was accepted and which handshake was abandoned. Losing connections
 * are closed, a refused handshake does not end the wait, and stray datagrams leave the result
 * unchanged.
 */
#include "brivel/transport/accept_session.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

// These are the exact messages the tests search for in the captured log.
constexpr std::string_view abandoned_text = "a connection attempt was abandoned";
constexpr std::string_view accepted_text = "accepted incoming connection";

// Suspends only this coroutine on a timer, so the wait and the other peers keep running on the
// same executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A connecting peer: it connects, completes the handshake, waits `delay` and then opens the stream with a
// `PakeStart` carrying `tag` (or opens none when `open_stream` is false). A peer that lost the race may find
// its connection closed by then.
struct Peer {
    // `made` holds the peer's own endpoint. connection and session are filled in by connect_peer,
    // and session stays null when no stream is opened.
    MadeEndpoint made;
    std::shared_ptr<QuicConnection> connection;
    std::shared_ptr<SessionTransport> session;
};

asio::awaitable<void> connect_peer(Peer& peer, ip::udp::endpoint to, std::chrono::milliseconds delay, std::uint8_t tag,
                                   bool open_stream = true) {
    // CO_REQUIRE fails the test if the connection or handshake fails.
    auto attempt = co_await peer.made.endpoint->connect(to);
    CO_REQUIRE(attempt.has_value());
    peer.connection = *attempt;
    auto handshake = co_await peer.connection->handshake();
    CO_REQUIRE(handshake.has_value());
    co_await sleep_for(delay);
    if (!open_stream) co_return;
    auto streams = co_await peer.connection->open_bidi_stream();
    // A losing peer's connection may already be closed, so a failed stream open returns quietly
    // and the send's result is discarded.
    if (!streams) co_return;
    peer.session =
        std::make_shared<SessionTransport>(peer.connection, std::move(streams->send), std::move(streams->recv));
    PakeStart start;
    start.message.assign(1, tag);
    (void)co_await send_session_message(*peer.session, start);
}

// Opens the stream of a peer whose handshake is done and sends its `PakeStart` with `tag`.
asio::awaitable<void> open_stream_and_send(Peer& peer, std::uint8_t tag) {
    auto streams = co_await peer.connection->open_bidi_stream();
    if (!streams) co_return;
    peer.session =
        std::make_shared<SessionTransport>(peer.connection, std::move(streams->send), std::move(streams->recv));
    PakeStart start;
    start.message.assign(1, tag);
    (void)co_await send_session_message(*peer.session, start);
}

std::string text_of(const ip::udp::endpoint& address) {
    // Gives the "address:port" text that the log's "addr" field is compared with.
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

class AcceptSession : public testing::Test {
protected:
    // Captures log events during the test so they can be checked after run() returns.
    LogCapture log_;
    QuicWorld world_;
};

// Waits until `message` has been logged, or the hang bound has passed.
asio::awaitable<void> until_logged(const LogCapture& log, std::string_view message) {
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(std::chrono::seconds(10));
    // Polls every 5 ms. When the deadline passes it returns without failing, and the later checks
    // report the problem.
    while (log.events(message).empty() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
}

// Two connections are pending at once: one stands in for the direct path, the other for a relay bridge
// (relays are joined elsewhere; here both come from loopback). The one whose stream carries the first frame wins,
// although the other arrived and completed its handshake first and sends its own frame once the first is taken.
void first_frame_wins(QuicWorld& world, LogCapture& log, bool relayed_first) {
    auto receiving = world.endpoint();
    Peer direct{world.endpoint(), nullptr, nullptr};
    Peer relayed{world.endpoint(), nullptr, nullptr};
    Peer& winner = relayed_first ? relayed : direct;
    Peer& loser = relayed_first ? direct : relayed;
    const auto address = receiving.endpoint->local_address();

    world.run([&]() -> asio::awaitable<void> {
        auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(10)));
        auto peers = [&]() -> asio::awaitable<void> {
            // The loser connects and completes its handshake first but opens no stream yet, so its
            // connection is pending with no frame.
            co_await connect_peer(loser, address, std::chrono::milliseconds(0), 2, false);
            auto first = connect_peer(winner, address, std::chrono::milliseconds(0), 1);
            // The winner's connect, handshake and frame are all awaited before the loser is
            // touched again.
            co_await std::move(first);
            // Once the winner's frame has been taken, however long a loaded machine takes to get there.
            co_await until_logged(log, accepted_text);
            // The loser opens its stream only after acceptance is logged. By then its connection
            // is closed, so it returns early or its frame is dropped.
            auto second = open_stream_and_send(loser, 2);
            co_await std::move(second);
        };
        // The && operator waits for both. Because peers() yields void, the result is the wait's
        // result alone.
        auto session = co_await (std::move(waiting) && peers());
        CO_REQUIRE(session.has_value());
        // The frame that decided the race is still delivered by the returned session, so the tag 1
        // is read back.
        auto first = co_await recv_session_message(**session);
        CO_REQUIRE(first.has_value());
        EXPECT_EQ(std::get<PakeStart>(*first).message, std::vector<std::uint8_t>{1});
        EXPECT_EQ((*session)->connection().remote_address(), winner.made.endpoint->local_address());

        // The other connection was dropped: its peer hears a close.
        const ConnectionEnd end = co_await loser.connection->closed();
        EXPECT_EQ(end.kind, ConnectionEnd::Kind::ClosedByPeer);
        EXPECT_EQ(end.code, 0u);
    }());

    const auto events = log.events(accepted_text);
    // Exactly one acceptance is logged, at Info level, with the winner's local address as "addr".
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "transport::durezud");
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(LogCapture::field(events[0], "addr"), text_of(winner.made.endpoint->local_address()));
}

TEST_F(AcceptSession, TheDirectConnectionWinsWhenItsFrameComesFirst) {
    first_frame_wins(world_, log_, false);
}

TEST_F(AcceptSession, TheRelayedConnectionWinsWhenItsFrameComesFirst) {
    first_frame_wins(world_, log_, true);
}

TEST_F(AcceptSession, AFailedHandshakeIsLoggedAndTheWaitGoesOn) {
    auto receiving = world_.endpoint();
    auto identity = generate_tls_identity();
    ASSERT_TRUE(identity.has_value());
    // This endpoint has its own identity and protocol list, and the receiving endpoint refuses its
    // handshake.
    auto foreign = world_.endpoint_with(*identity, {{"brivel/5"}});
    Peer good{world_.endpoint(), nullptr, nullptr};
    const auto address = receiving.endpoint->local_address();

    world_.run([&]() -> asio::awaitable<void> {
        auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(10)));
        auto trying = [&]() -> asio::awaitable<void> {
            auto attempt = co_await foreign->connect(address);
            CO_REQUIRE(attempt.has_value());
            auto refused = co_await (*attempt)->handshake();
            EXPECT_FALSE(refused.has_value());
            // The good peer connects only after the refused handshake has finished, so the wait
            // must outlive that failure.
            co_await connect_peer(good, address, std::chrono::milliseconds(0), 7);
        };
        auto session = co_await (std::move(waiting) && trying());
        CO_REQUIRE(session.has_value());
        EXPECT_EQ((*session)->connection().remote_address(), good.made.endpoint->local_address());
    }());

    const auto events = log_.events(abandoned_text);
    // The refused attempt is logged once, at Debug level, with the QUIC error text in its "error"
    // field.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "transport::durezud");
    EXPECT_TRUE(LogCapture::field(events[0], "error").starts_with("QUIC connection failed: "))
        << LogCapture::field(events[0], "error");
}

TEST_F(AcceptSession, NothingArrivingWithinTheLimitIsDurezudFailed) {
    auto receiving = world_.endpoint();
    // No peer connects, so after 300 ms the wait fails with DurezudFailed and this display text.
    auto result = world_.run(accept_session(receiving.endpoint, std::chrono::milliseconds(300)));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<TransportError::DurezudFailed>());
    EXPECT_EQ(result.error().display(), "all connection attempts (direct P2P and relay) failed");
}

TEST_F(AcceptSession, AHandshakeWithoutAStreamGivesNoSession) {
    auto receiving = world_.endpoint();
    Peer silent{world_.endpoint(), nullptr, nullptr};
    const auto address = receiving.endpoint->local_address();

    auto result =
        world_.run([&]() -> asio::awaitable<std::expected<std::shared_ptr<SessionTransport>, TransportError>> {
            // The handshake is done before the wait starts (the endpoint keeps the connection for it), so that
            // nothing races the wait's limit.
            co_await connect_peer(silent, address, std::chrono::milliseconds(0), 0, false);
            co_return co_await accept_session(receiving.endpoint, std::chrono::milliseconds(1500));
        }());

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<TransportError::DurezudFailed>());
    // A connection that never sends a frame is not accepted, so the 1500 ms limit ends the wait.
    EXPECT_TRUE(log_.events(accepted_text).empty());
}

TEST_F(AcceptSession, AnEndpointThatAcceptsNoMoreEndsTheWaitWithClosed) {
    auto receiving = world_.endpoint();
    auto result =
        world_.run([&]() -> asio::awaitable<std::expected<std::shared_ptr<SessionTransport>, TransportError>> {
            auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(10)));
            auto stopping = [&]() -> asio::awaitable<void> {
                co_await sleep_for(std::chrono::milliseconds(100));
                // Stopping after 100 ms ends the wait with Closed, long before its limit.
                receiving.endpoint->stop_accepting();
            };
            auto session = co_await (std::move(waiting) && stopping());
            co_return session;
        }());

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<TransportError::Closed>());
    EXPECT_EQ(result.error().display(), "connection closed");
}

TEST_F(AcceptSession, HolePunchingDatagramsArrivingAtTheEndpointChangeNothing) {
    auto receiving = world_.endpoint();
    Peer peer{world_.endpoint(), nullptr, nullptr};
    const auto address = receiving.endpoint->local_address();
    // A plain UDP socket sends five one-byte datagrams before the wait begins; they are not from
    // any QUIC connection.
    auto stray = UdpSocketHandle::bind(loopback());
    ASSERT_TRUE(stray.has_value());
    const std::uint8_t zero[] = {0x00};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stray->send_to(zero, address).has_value());

    world_.run([&]() -> asio::awaitable<void> {
        auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(10)));
        auto connecting = connect_peer(peer, address, std::chrono::milliseconds(0), 9);
        auto session = co_await (std::move(waiting) && std::move(connecting));
        // The real peer still gets a session despite the stray datagrams.
        EXPECT_TRUE(session.has_value());
    }());
}

}  // namespace
}  // namespace brivel::transport::test
