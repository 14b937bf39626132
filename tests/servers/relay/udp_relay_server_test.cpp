#include <gtest/gtest.h>

#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/relay_control.hpp"
#include "relay_test_support.hpp"
#include "test_tokens.hpp"

namespace brivel::relay_server {
namespace {

using namespace relay_test;
using transport::decode_relay_control;
using transport::encode_relay_control;
using transport::RelayCookie;
using transport::RelayJoin;
using transport::RelayJoined;
using transport::RelayToken;

constexpr RelayToken token_a = {0xA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr RelayToken token_b = {0xB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr RelayToken token_c = {0xC, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class UdpRelayServer : public testing::Test {
protected:
    void start(UdpRelayLimits limits = {}, RelayTokenPolicy tokens = {}) {
        relay = *UdpRelay::bind(io.io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0), limits,
                                std::move(tokens));
        relay->start();
    }
    void TearDown() override {
        if (relay) relay->stop();
    }

    // The relay's answer to `client`, waited for up to `limit`: by default as long as an answer that comes may
    // take; a check that expects none gives `no_answer`.
    std::optional<transport::RelayControlDatagram> control_answer(
        UdpPeer& client, std::chrono::milliseconds limit = test::ready_limit(10s)) {
        auto answer = client.receive(limit);
        if (!answer) return std::nullopt;
        return decode_relay_control(answer->bytes);
    }

    // Joins as a client does: the first Join draws the cookie, the second is accepted.
    std::uint64_t join(UdpPeer& client, const RelayToken& token) {
        client.send(encode_relay_control(RelayJoin{token, 0}), relay->local_address());
        auto cookie = control_answer(client);
        EXPECT_TRUE(cookie && std::holds_alternative<RelayCookie>(*cookie));
        if (!cookie || !std::holds_alternative<RelayCookie>(*cookie)) return 0;
        auto value = std::get<RelayCookie>(*cookie).cookie;
        client.send(encode_relay_control(RelayJoin{token, value}), relay->local_address());
        auto joined = control_answer(client);
        EXPECT_TRUE(joined && std::holds_alternative<RelayJoined>(*joined));
        return value;
    }

    // Joins as a client does and tells whether the relay accepted, waiting for each answer up to `limit`.
    bool joins(UdpPeer& client, const RelayToken& token, std::chrono::milliseconds limit = test::ready_limit(10s)) {
        client.send(encode_relay_control(RelayJoin{token, 0}), relay->local_address());
        auto cookie = control_answer(client, limit);
        if (!cookie || !std::holds_alternative<RelayCookie>(*cookie)) return false;
        client.send(encode_relay_control(RelayJoin{token, std::get<RelayCookie>(*cookie).cookie}),
                    relay->local_address());
        auto joined = control_answer(client, limit);
        return joined && std::holds_alternative<RelayJoined>(*joined);
    }

    // Draws a cookie as a client does and joins with it: true when the relay lets the join go unanswered, as it
    // does when it refuses one.
    bool refused(UdpPeer& client, const RelayToken& token) {
        client.send(encode_relay_control(RelayJoin{token, 0}), relay->local_address());
        auto cookie = control_answer(client);
        EXPECT_TRUE(cookie && std::holds_alternative<RelayCookie>(*cookie));
        if (!cookie || !std::holds_alternative<RelayCookie>(*cookie)) return false;
        client.send(encode_relay_control(RelayJoin{token, std::get<RelayCookie>(*cookie).cookie}),
                    relay->local_address());
        return !control_answer(client, no_answer);
    }

    // How long a check waits for an answer that must not come.
    static constexpr std::chrono::milliseconds no_answer{200};

    // Whether `from` and `to` are paired: a datagram passes from one to the other.
    void expect_relayed(UdpPeer& from, UdpPeer& to) {
        from.send(bytes_of("relayed"), relay->local_address());
        auto passed = to.receive();
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->bytes, bytes_of("relayed"));
    }

    CapturedLog captured;
    IoThread io;
    std::shared_ptr<UdpRelay> relay;
    UdpPeer first;
    UdpPeer second;
};

TEST_F(UdpRelayServer, CookieIsHandedOutThenTheJoinAccepted) {
    start();
    auto cookie = join(first, token_a);
    EXPECT_NE(cookie, 0u);
    // A keep-alive Join with the cookie is answered again.
    first.send(encode_relay_control(RelayJoin{token_a, cookie}), relay->local_address());
    auto again = control_answer(first);
    EXPECT_TRUE(again && std::holds_alternative<RelayJoined>(*again));
}

TEST_F(UdpRelayServer, CookieBelongsToTheAddressItWasSentTo) {
    start();
    auto cookie = join(first, token_a);
    second.send(encode_relay_control(RelayJoin{token_a, cookie}), relay->local_address());
    auto answer = control_answer(second);
    ASSERT_TRUE(answer && std::holds_alternative<RelayCookie>(*answer));
    EXPECT_NE(std::get<RelayCookie>(*answer).cookie, cookie);
}

TEST_F(UdpRelayServer, PairPassesEveryDataDatagramUnchanged) {
    start();
    join(first, token_a);
    join(second, token_a);
    auto malformed_join = encode_relay_control(RelayJoin{token_a, 1});
    malformed_join.pop_back();
    std::vector<Bytes> datagrams = {bytes_of("quic"), Bytes{}, Bytes{'B', 'R', 'V', 'L', 9}, malformed_join,
                                    Bytes(2048, 0x77)};
    for (const auto& datagram : datagrams) {
        first.send(datagram, relay->local_address());
        auto passed = second.receive();
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->bytes, datagram);
        second.send(datagram, relay->local_address());
        auto back = first.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bytes, datagram);
    }
}

TEST_F(UdpRelayServer, BatchOfDatagramsPassesDatagramByDatagram) {
    start();
    join(first, token_a);
    join(second, token_a);
    auto datagrams = numbered_datagrams(20, 1200, 300);
    first.send_segmented(joined(datagrams), 1200, relay->local_address());
    for (const auto& datagram : datagrams) {
        auto passed = second.receive();
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->bytes, datagram);
    }
}

TEST_F(UdpRelayServer, ThirdClientForATokenIsRefused) {
    start();
    join(first, token_a);
    join(second, token_a);
    UdpPeer third;
    third.send(encode_relay_control(RelayJoin{token_a, 0}), relay->local_address());
    auto cookie = control_answer(third);
    ASSERT_TRUE(cookie && std::holds_alternative<RelayCookie>(*cookie));
    third.send(encode_relay_control(RelayJoin{token_a, std::get<RelayCookie>(*cookie).cookie}), relay->local_address());
    EXPECT_FALSE(third.receive(200ms));
    ASSERT_EQ(captured.wait_for("third client for a token refused").size(), 1u);
    // The pair still works.
    first.send(bytes_of("still"), relay->local_address());
    EXPECT_TRUE(second.receive());
}

TEST_F(UdpRelayServer, BadDatagramsAreDroppedWithALogLine) {
    start();
    first.send(bytes_of("stranger"), relay->local_address());
    auto unjoined = captured.wait_for("datagram from a client that has not joined dropped");
    ASSERT_EQ(unjoined.size(), 1u);
    EXPECT_EQ(unjoined[0].level, log::Level::Warn);

    join(first, token_a);
    join(second, token_a);
    first.send(Bytes(2049, 1), relay->local_address());
    auto oversized = captured.wait_for("oversized datagram dropped");
    ASSERT_EQ(oversized.size(), 1u);
    EXPECT_EQ(CapturedLog::field(oversized[0], "len"), "2049");

    first.send(encode_relay_control(RelayJoined{}), relay->local_address());
    first.send(encode_relay_control(RelayCookie{5}), relay->local_address());
    EXPECT_EQ(captured.wait_for("control datagram meant for clients ignored").size(), 1u);
    EXPECT_FALSE(second.receive(100ms));
}

// The relay holds the line to one a second: as many as the seconds the flood took, and one more, however many
// datagrams came in them (one, on all but a very slow machine).
TEST_F(UdpRelayServer, FloodOfBadDatagramsGivesFewLogLines) {
    start();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) first.send(bytes_of("stranger"), relay->local_address());
    join(first, token_a);  // the relay has seen the flood once it answers this
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const auto lines = captured.with_message("datagram from a client that has not joined dropped").size();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds));
}

TEST_F(UdpRelayServer, SilentClientIsForgottenAndItsPlaceFreed) {
    UdpRelayLimits limits;
    limits.client_idle = 200ms;
    limits.sweep_interval = 20ms;
    start(limits);
    join(first, token_a);
    join(second, token_a);
    UdpPeer third;
    ASSERT_FALSE(captured.wait_for("idle client forgotten").empty());
    // Both are gone now: a new client takes a place and the old ones are strangers.
    join(third, token_a);
    first.send(bytes_of("late"), relay->local_address());
    EXPECT_FALSE(third.receive(100ms));
}

TEST_F(UdpRelayServer, FullRelayRefusesNewTokens) {
    UdpRelayLimits limits;
    limits.max_tokens = 1;
    start(limits);
    join(first, token_a);
    second.send(encode_relay_control(RelayJoin{token_b, 0}), relay->local_address());
    auto cookie = control_answer(second);
    ASSERT_TRUE(cookie && std::holds_alternative<RelayCookie>(*cookie));
    second.send(encode_relay_control(RelayJoin{token_b, std::get<RelayCookie>(*cookie).cookie}),
                relay->local_address());
    EXPECT_FALSE(second.receive(200ms));
    EXPECT_EQ(captured.wait_for("relay full; join refused").size(), 1u);
}

TEST_F(UdpRelayServer, ClientMovingToAnotherTokenLeavesItsFirst) {
    start();
    join(first, token_a);
    join(second, token_a);
    join(first, token_b);
    UdpPeer third;
    join(third, token_b);
    first.send(bytes_of("to b"), relay->local_address());
    auto passed = third.receive();
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bytes, bytes_of("to b"));
    EXPECT_FALSE(second.receive(100ms));
}

TEST_F(UdpRelayServer, FloodFromOneAddressLeavesRoomForClientsFromAnother) {
    // A relay this small shows what a flood does to the full-size one: without a cap per address, the
    // flood's 80 tokens would take all 64 places.
    UdpRelayLimits limits;
    limits.max_tokens = 64;
    limits.max_clients_per_address = 16;
    start(limits);
    // Every client draws its cookie, then all join at once; refused joins get no answer, so the answers are
    // counted once the relay has answered a later datagram.
    std::vector<std::unique_ptr<UdpPeer>> flood;
    std::vector<RelayToken> tokens;
    for (int i = 0; i < 80; ++i) {
        tokens.push_back(token_a);
        tokens.back()[15] = static_cast<std::uint8_t>(100 + i);
        flood.push_back(std::make_unique<UdpPeer>());
        flood.back()->send(encode_relay_control(RelayJoin{tokens.back(), 0}), relay->local_address());
        auto cookie = control_answer(*flood.back());
        ASSERT_TRUE(cookie && std::holds_alternative<RelayCookie>(*cookie));
        flood.back()->send(encode_relay_control(RelayJoin{tokens.back(), std::get<RelayCookie>(*cookie).cookie}),
                           relay->local_address());
    }
    UdpPeer probe;
    probe.send(encode_relay_control(RelayJoin{token_c, 0}), relay->local_address());
    ASSERT_TRUE(control_answer(probe));
    int accepted = 0;
    for (auto& client : flood) {
        auto answer = client->receive(10ms);
        if (answer && decode_relay_control(answer->bytes) == transport::RelayControlDatagram{RelayJoined{}}) {
            ++accepted;
        }
    }
    EXPECT_EQ(accepted, 16);
    EXPECT_FALSE(captured.wait_for("too many clients from one address; join refused").empty());

    UdpPeer honest_first(another_source);
    UdpPeer honest_second(another_source);
    ASSERT_TRUE(joins(honest_first, token_b));
    ASSERT_TRUE(joins(honest_second, token_b));
    expect_relayed(honest_first, honest_second);
    // A client of the flood that leaves its token frees its place for another from the same address.
    UdpPeer late;
    EXPECT_TRUE(refused(late, token_c));
    EXPECT_TRUE(refused(*flood[0], token_b)) << "a third client for token_b; it left its first token";
    EXPECT_TRUE(joins(late, token_c));
}

class UdpRelayWithKey : public UdpRelayServer {
protected:
    void SetUp() override { start({}, RelayTokenPolicy{tokens.key}); }

    const TestTokens tokens;
};

TEST_F(UdpRelayWithKey, RefusesForgedAndExpiredTokensWithoutAnAnswer) {
    auto good = tokens.valid({1, 2, 3, 4});
    auto tampered = good;
    tampered[15] ^= 1;
    auto longer = good;  // a later expiry under the old MAC
    longer[3] ^= 1;
    const TestTokens other_key(std::string(64, 'b'));
    for (const auto& token : {tampered, longer, other_key.valid(), tokens.expired({1, 2, 3, 4}), token_a}) {
        UdpPeer client;
        client.send(encode_relay_control(RelayJoin{token, 0}), relay->local_address());
        EXPECT_FALSE(client.receive(200ms)) << "no cookie, not even for the address check";
    }
    auto refusals = captured.wait_for("join with a token this relay does not accept ignored");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(CapturedLog::field(refusals[0], "reason"), "forged");
}

TEST_F(UdpRelayWithKey, TellsAnExpiredTokenFromAForgedOne) {
    auto expired = tokens.expired({9, 9, 9, 9});
    first.send(encode_relay_control(RelayJoin{expired, 0}), relay->local_address());
    auto refusals = captured.wait_for("join with a token this relay does not accept ignored");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(CapturedLog::field(refusals[0], "reason"), "expired");
}

TEST_F(UdpRelayWithKey, PairsWithAGoodToken) {
    auto token = tokens.valid({5, 6, 7, 8});
    ASSERT_TRUE(joins(first, token));
    ASSERT_TRUE(joins(second, token));
    expect_relayed(first, second);
    expect_relayed(second, first);
}

TEST_F(UdpRelayWithKey, JoinedPairOutlivesItsToken) {
    // Valid long enough for both joins however slowly they run; by the keep-alive below it has expired.
    const auto expiry = TestTokens::now() + std::chrono::ceil<std::chrono::seconds>(test::ready_limit(3s)).count();
    auto token = tokens.at(expiry, {5, 6, 7, 8});
    ASSERT_TRUE(joins(first, token));
    ASSERT_TRUE(joins(second, token));
    while (TestTokens::now() <= expiry) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(joins(first, token)) << "a keep-alive of a joined client is answered";
    expect_relayed(first, second);
    UdpPeer late;
    EXPECT_FALSE(joins(late, token, no_answer)) << "a new client is refused the expired token";
}

}  // namespace
}  // namespace brivel::relay_server
