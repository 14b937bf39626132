#include <gtest/gtest.h>

#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/relay_control.hpp"
#include "relay_test_support.hpp"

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

class UdpRelayServer : public testing::Test {
protected:
    void start(UdpRelayLimits limits = {}) {
        relay = *UdpRelay::bind(io.io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0), limits);
        relay->start();
    }
    void TearDown() override {
        if (relay) relay->stop();
    }

    std::optional<transport::RelayControlDatagram> control_answer(UdpPeer& client) {
        auto answer = client.receive(1s);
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

TEST_F(UdpRelayServer, FloodOfBadDatagramsGivesFewLogLines) {
    start();
    for (int i = 0; i < 200; ++i) first.send(bytes_of("stranger"), relay->local_address());
    join(first, token_a);  // the relay has seen the flood once it answers this
    EXPECT_EQ(captured.with_message("datagram from a client that has not joined dropped").size(), 1u);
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

}  // namespace
}  // namespace brivel::relay_server
