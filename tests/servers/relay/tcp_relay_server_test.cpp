/*
 * Tests a TCP relay on loopback that pairs two clients sending the same raw token, then passes
 * each frame written by one to the other. The fixture binds the relay, joins clients by writing
 * token bytes, and checks results through the client streams and the log lines CapturedLog
 * collects. The tests cover frames buffered before pairing, frames split across writes, refusals,
 * timeouts, connection caps and, in the keyed fixture, token checks. `start` must run before
 * `join`, which connects to `relay->local_address()`.
 */
#include <gtest/gtest.h>

#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "relay_test_support.hpp"
#include "test_tokens.hpp"

namespace brivel::relay_server {
namespace {

using namespace relay_test;
using transport::RelayToken;

// Without a key the relay pairs on this token; the flood test changes its last byte to make
// distinct tokens.
constexpr RelayToken tcp_token_a = {0xA, 0xA, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// `append_relay_frame` appends to `frame`, so starting empty yields exactly one frame holding
// `datagram`.
Bytes frame_of(const Bytes& datagram) {
    Bytes frame;
    transport::append_relay_frame(frame, datagram);
    return frame;
}

// The token goes out bare, with no frame around it.
Bytes token_bytes(const RelayToken& token) {
    return Bytes(token.begin(), token.end());
}

class TcpRelayServer : public testing::Test {
protected:
    // Port 0 lets the system pick a free port; the dereference assumes `bind` succeeded.
    void start(TcpRelayLimits limits = {}, RelayTokenPolicy tokens = {}) {
        relay = *TcpRelay::bind(io.io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0), limits,
                                std::move(tokens));
        relay->start();
    }
    void TearDown() override {
        // `relay` is null when no test started it, so only a started relay is stopped.
        if (relay) relay->stop();
    }

    // `from` lets a client connect from another local address, which the per-address cap test
    // needs.
    TcpStream join(const RelayToken& token, std::optional<asio::ip::address> from = std::nullopt) {
        auto stream = TcpStream::connect(relay->local_address(), from);
        stream.write(token_bytes(token));
        return stream;
    }

    // Two clients of one token, paired.
    std::pair<TcpStream, TcpStream> pair() {
        auto first = join(tcp_token_a);
        // Waiting for this line before the second join fixes the order, so the second client is
        // the one that completes the pair.
        EXPECT_FALSE(captured.wait_for("client joined; waiting for its partner").empty());
        auto second = join(tcp_token_a);
        EXPECT_FALSE(captured.wait_for("client joined; pair complete").empty());
        return {std::move(first), std::move(second)};
    }

    CapturedLog captured;
    IoThread io;
    std::shared_ptr<TcpRelay> relay;
};

TEST_F(TcpRelayServer, PairPassesFramesBothWays) {
    start();
    auto [first, second] = pair();
    // An empty datagram and 2048 bytes cover both ends of the range; 2049 is refused in
    // `OversizedFrameClosesThePair`.
    for (const auto& datagram : {bytes_of("hello"), Bytes{}, Bytes(2048, 0x42)}) {
        first.write(frame_of(datagram));
        EXPECT_EQ(second.read_frame(), datagram);
        second.write(frame_of(datagram));
        EXPECT_EQ(first.read_frame(), datagram);
    }
}

TEST_F(TcpRelayServer, FramesSentWhileWaitingArriveAtPairing) {
    start();
    auto first = join(tcp_token_a);
    first.write(frame_of(bytes_of("one")));
    first.write(frame_of(bytes_of("two")));
    ASSERT_FALSE(captured.wait_for("client joined; waiting for its partner").empty());
    // The pause lets the relay read both frames while `first` has no partner, so they must be held
    // and handed over at pairing.
    std::this_thread::sleep_for(50ms);
    auto second = join(tcp_token_a);
    EXPECT_EQ(second.read_frame(), bytes_of("one"));
    EXPECT_EQ(second.read_frame(), bytes_of("two"));
    first.write(frame_of(bytes_of("three")));
    EXPECT_EQ(second.read_frame(), bytes_of("three"));
}

TEST_F(TcpRelayServer, FrameSplitAcrossWritesPassesWhole) {
    start();
    auto [first, second] = pair();
    auto frame = frame_of(Bytes(1500, 9));
    // The pieces are 1, 699 and 1500 + header − 700 bytes; the pauses let the relay read them
    // separately, so it must reassemble the header and the body.
    first.write(Bytes(frame.begin(), frame.begin() + 1));
    std::this_thread::sleep_for(20ms);
    first.write(Bytes(frame.begin() + 1, frame.begin() + 700));
    std::this_thread::sleep_for(20ms);
    first.write(Bytes(frame.begin() + 700, frame.end()));
    EXPECT_EQ(second.read_frame(), Bytes(1500, 9));
}

TEST_F(TcpRelayServer, ThirdClientForATokenIsClosed) {
    start();
    auto [first, second] = pair();
    auto third = join(tcp_token_a);
    EXPECT_TRUE(third.closed_within());
    EXPECT_EQ(captured.wait_for("third client for a token refused").size(), 1u);
    // The refused third client leaves the existing pair working.
    first.write(frame_of(bytes_of("still")));
    EXPECT_EQ(second.read_frame(), bytes_of("still"));
}

TEST_F(TcpRelayServer, ClientWithoutATokenIsClosedAfterTheTokenTimeout) {
    TcpRelayLimits limits;
    limits.token_timeout = 200ms;
    start(limits);
    const auto started = std::chrono::steady_clock::now();
    auto silent = TcpStream::connect(relay->local_address());
    auto partial = TcpStream::connect(relay->local_address());
    // Fifteen bytes fall one short of a full token, so `partial` gets the same timeout as
    // `silent`.
    partial.write(Bytes(15, 1));
    EXPECT_TRUE(silent.closed_within());
    EXPECT_TRUE(partial.closed_within());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    // Both within a second of each other, on all but a very slow machine: the second line is held back by the
    // log throttle, which lets one line a second through.
    const auto lines = captured.wait_for("client sent no token in time; connection closed").size();
    EXPECT_GE(lines, 1u);
    // The throttle allows one line per second, plus the first: a run under one second gives
    // `seconds == 0`, so exactly one line.
    EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds));
}

TEST_F(TcpRelayServer, ClientLeavingBeforeItsTokenIsLogged) {
    start();
    {
        // The stream closes at the end of the block, after only three of the token's bytes.
        auto leaving = TcpStream::connect(relay->local_address());
        leaving.write(Bytes(3, 1));
    }
    EXPECT_EQ(captured.wait_for("client left before sending its token").size(), 1u);
}

TEST_F(TcpRelayServer, OversizedFrameClosesThePair) {
    start();
    auto [first, second] = pair();
    first.write(frame_of(bytes_of("fine")));
    // The header 0x08 0x01 announces 2049 bytes, matching the logged `len`; the earlier "fine"
    // frame still arrives before both ends are closed.
    first.write(Bytes{0x08, 0x01});
    first.write(Bytes(2049, 0));
    EXPECT_EQ(second.read_frame(), bytes_of("fine"));
    EXPECT_TRUE(second.closed_within());
    EXPECT_TRUE(first.closed_within());
    auto warnings = captured.wait_for("oversized frame from client; connection closed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(CapturedLog::field(warnings[0], "len"), "2049");
}

TEST_F(TcpRelayServer, OversizedFrameWhileWaitingClosesTheClient) {
    start();
    auto first = join(tcp_token_a);
    // An oversized header closes a client that is still waiting, even though it has no partner.
    first.write(Bytes{0xFF, 0xFF});
    EXPECT_TRUE(first.closed_within());
    EXPECT_EQ(captured.wait_for("oversized frame from client; connection closed").size(), 1u);
}

TEST_F(TcpRelayServer, ClientWithoutAPartnerIsClosedAfterThePairingTimeout) {
    TcpRelayLimits limits;
    limits.pairing_timeout = 200ms;
    start(limits);
    auto lonely = join(tcp_token_a);
    EXPECT_TRUE(lonely.closed_within());
    EXPECT_EQ(captured.wait_for("no partner arrived in time; connection closed").size(), 1u);
    // The token is free again: a new pair forms on it. Its second client must come within the short pairing
    // time; when a loaded machine kept it longer, the relay closes both in turn, and another pair is tried.
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(10s);
    // Each attempt joins two clients and waits until they pair or the pairing timeout closes both,
    // in which case another attempt starts.
    while (std::chrono::steady_clock::now() < deadline) {
        auto first = join(tcp_token_a);
        auto second = join(tcp_token_a);
        bool paired = false;
        bool closed = false;
        while (!paired && !closed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            paired = !captured.with_message("client joined; pair complete").empty();
            // A zero wait only polls whether each stream is already closed.
            closed = first.closed_within(0ms) && second.closed_within(0ms);
        }
        if (!paired) continue;
        first.write(frame_of(bytes_of("again")));
        EXPECT_EQ(second.read_frame(), bytes_of("again"));
        return;
    }
    ADD_FAILURE() << "no pair formed on the freed token";
}

TEST_F(TcpRelayServer, IdlePairIsClosed) {
    TcpRelayLimits limits;
    limits.idle_timeout = 300ms;
    start(limits);
    auto [first, second] = pair();
    EXPECT_TRUE(first.closed_within());
    EXPECT_TRUE(second.closed_within());
    EXPECT_EQ(captured.wait_for("idle pair closed").size(), 1u);
}

TEST_F(TcpRelayServer, EndedPairFreesItsToken) {
    start();
    { auto [first, second] = pair(); }
    ASSERT_FALSE(captured.wait_for("client left; pair closed").empty());
    std::this_thread::sleep_for(20ms);
    auto first = join(tcp_token_a);
    auto second = join(tcp_token_a);
    first.write(frame_of(bytes_of("new pair")));
    EXPECT_EQ(second.read_frame(), bytes_of("new pair"));
}

TEST_F(TcpRelayServer, ConnectionsBeyondTheLimitAreClosed) {
    TcpRelayLimits limits;
    // Two connections are taken by the pair, so `extra` is refused before it sends any token.
    limits.max_connections = 2;
    start(limits);
    auto [first, second] = pair();
    auto extra = TcpStream::connect(relay->local_address());
    EXPECT_TRUE(extra.closed_within());
    EXPECT_EQ(captured.wait_for("too many connections; new connection closed").size(), 1u);
}

void expect_relayed(TcpStream& from, TcpStream& to) {
    from.write(frame_of(bytes_of("relayed")));
    EXPECT_EQ(to.read_frame(), bytes_of("relayed"));
}

TEST_F(TcpRelayServer, FloodFromOneAddressLeavesRoomForClientsFromAnother) {
    // A relay this small shows what a flood does to the full-size one: without a cap per address, the
    // flood's 80 connections would take all 64 places.
    TcpRelayLimits limits;
    limits.max_connections = 64;
    limits.max_connections_per_address = 16;
    start(limits);
    std::vector<std::unique_ptr<TcpStream>> flood;  // a stream may not be moved onto another
    for (int i = 0; i < 80; ++i) {
        auto token = tcp_token_a;
        // Bytes 100 to 179 give each flood client a token of its own, so each waits alone instead
        // of pairing or being refused as a third client.
        token[15] = static_cast<std::uint8_t>(100 + i);
        flood.push_back(std::make_unique<TcpStream>(join(token)));
    }
    // Connections are accepted in the order they were made: the first 16 stay, the rest are closed.
    for (std::size_t i = 16; i < flood.size(); ++i) EXPECT_TRUE(flood[i]->closed_within()) << i;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_FALSE(flood[i]->closed_within(0ms)) << i;
    EXPECT_FALSE(captured.wait_for("too many connections from one address; new connection closed").empty());

    // A different source address is not counted against the flooding address, and 16 + 2
    // connections stay under 64.
    auto honest_first = join(tcp_token_a, another_source);
    auto honest_second = join(tcp_token_a, another_source);
    expect_relayed(honest_first, honest_second);
    expect_relayed(honest_second, honest_first);
    // A connection of the flood that ends frees its place for another from the same address.
    flood.front().reset();
    // The log line confirms the relay released the place before `late` connects from the flooding
    // address.
    ASSERT_FALSE(captured.wait_for("client left while waiting for its partner").empty());
    auto token = tcp_token_a;
    // Changing the first byte keeps `late` away from the honest pair's token, so `late` and
    // `partner` form a new pair.
    token[0] = 0xEE;
    auto late = join(token);
    auto partner = join(token, another_source);
    expect_relayed(late, partner);
}

class TcpRelayWithKey : public TcpRelayServer {
protected:
    // The keyed relay starts in `SetUp`, so these tests never call `start` themselves.
    void SetUp() override { start({}, RelayTokenPolicy{tokens.key}); }

    const TestTokens tokens;
};

TEST_F(TcpRelayWithKey, ClosesConnectionsWithForgedOrExpiredTokens) {
    auto good = tokens.valid({1, 2, 3, 4});
    auto tampered = good;
    // Flipping one bit changes the token, so its check against the key fails.
    tampered[8] ^= 0x80;
    const auto expired = tokens.expired({1, 2, 3, 4});
    struct Case {
        RelayToken token;
        std::string_view reason;
    };
    for (const auto& [token, reason] :
         {Case{tampered, "forged"}, Case{tcp_token_a, "forged"}, Case{expired, "expired"}}) {
        CapturedLog log;  // a log of its own: the throttle lets one line a second through
        TcpRelayLimits limits;
        // Each case gets a fresh relay, which also resets the throttle for the new log.
        relay->stop();
        start(limits, RelayTokenPolicy{tokens.key});
        auto refused = join(token);
        EXPECT_TRUE(refused.closed_within()) << reason;
        auto lines = log.wait_for("token this relay does not accept; connection closed");
        ASSERT_EQ(lines.size(), 1u) << reason;
        // The `reason` field tells an expired token from a forged one.
        EXPECT_EQ(CapturedLog::field(lines[0], "reason"), reason);
    }
}

TEST_F(TcpRelayWithKey, PairsWithAGoodToken) {
    auto token = tokens.valid({5, 6, 7, 8});
    auto first = join(token);
    auto second = join(token);
    expect_relayed(first, second);
    expect_relayed(second, first);
}

}  // namespace
}  // namespace brivel::relay_server
