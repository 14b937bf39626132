#include <gtest/gtest.h>

#include "brivel/transport/relay_join.hpp"
#include "relay_test_support.hpp"

namespace brivel::transport {
namespace {

using namespace relay_test;

constexpr RelayToken udp_join_token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string loopback_text_of(const udp::endpoint& address) {
    return "127.0.0.1:" + std::to_string(address.port());
}

RelayJoin expect_join(const std::optional<UdpPeer::Datagram>& datagram) {
    EXPECT_TRUE(datagram.has_value());
    if (!datagram) return {};
    auto control = decode_relay_control(datagram->bytes);
    EXPECT_TRUE(control && std::holds_alternative<RelayJoin>(*control));
    if (!control || !std::holds_alternative<RelayJoin>(*control)) return {};
    return std::get<RelayJoin>(*control);
}

class UdpRelayJoin : public testing::Test {
protected:
    std::future<std::expected<udp::endpoint, TransportError>> join(std::optional<udp::endpoint> local_peer = {},
                                                                   RelayTimings timings = {}) {
        return io.spawn(join_relay({RelayEndpoint::Kind::Udp, loopback_text_of(relay.address())}, udp_join_token,
                                   local_peer, timings));
    }

    // Answers the first `Join` with `Joined`; gives the client's address.
    udp::endpoint accept_join() {
        auto first = relay.receive();
        expect_join(first);
        relay.send(encode_relay_control(RelayJoined{}), first->from);
        return first->from;
    }

    CapturedLog captured;
    IoThread io;
    UdpPeer relay;
    UdpPeer local;
};

TEST_F(UdpRelayJoin, CookieThenJoinedTakesTwoJoinsTheSecondWithTheCookie) {
    auto joined = join();
    auto first = relay.receive();
    EXPECT_EQ(expect_join(first), (RelayJoin{udp_join_token, 0}));
    relay.send(encode_relay_control(RelayCookie{0xC0FFEE}), first->from);
    auto second = relay.receive();
    EXPECT_EQ(expect_join(second), (RelayJoin{udp_join_token, 0xC0FFEE}));
    relay.send(encode_relay_control(RelayJoined{}), second->from);

    auto bridge = joined.get();
    ASSERT_TRUE(bridge.has_value()) << bridge.error().display();
    EXPECT_EQ(bridge->address(), asio::ip::address_v4::loopback());
    EXPECT_NE(bridge->port(), 0);
    // The bridge's first keep-alive follows at once, with the latest cookie.
    EXPECT_EQ(expect_join(relay.receive()), (RelayJoin{udp_join_token, 0xC0FFEE}));
}

TEST_F(UdpRelayJoin, DataAndStrayJoinsDuringTheHandshakeGetTheJoinRepeated) {
    auto joined = join();
    auto first = relay.receive();
    relay.send(bytes_of("not control"), first->from);
    EXPECT_EQ(expect_join(relay.receive()), (RelayJoin{udp_join_token, 0}));
    relay.send(encode_relay_control(RelayJoin{udp_join_token, 9}), first->from);
    EXPECT_EQ(expect_join(relay.receive()), (RelayJoin{udp_join_token, 0}));
    relay.send(encode_relay_control(RelayJoined{}), first->from);
    EXPECT_TRUE(joined.get().has_value());
}

// Each repeat is a timer of its own, so no two joins are closer than the repeat: the fourth comes three repeats
// after the first at the earliest, however late a loaded machine runs the timers.
TEST_F(UdpRelayJoin, SilentRelayGetsTheSameJoinAgainAfterEveryRepeat) {
    RelayTimings timings;
    timings.udp_handshake_limit = brivel::test::ready_limit(60s);
    const auto started = std::chrono::steady_clock::now();
    auto joined = join({}, timings);
    std::optional<UdpPeer::Datagram> last;
    for (int join = 0; join < 4; ++join) {
        last = relay.receive(brivel::test::ready_limit(5s));
        ASSERT_TRUE(last.has_value()) << "join " << join + 1 << " did not come";
        EXPECT_EQ(expect_join(last), (RelayJoin{udp_join_token, 0}));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * timings.udp_join_repeat);
    relay.send(encode_relay_control(RelayJoined{}), last->from);
    EXPECT_TRUE(joined.get().has_value());
}

// The limit counts from the first join, whatever the repeats: a silent relay fails the join once it has passed,
// having had no more joins than the repeats that fit in the time it took.
TEST_F(UdpRelayJoin, SilentRelayFailsAfterTheLimit) {
    const RelayTimings timings;
    auto started = std::chrono::steady_clock::now();
    auto result = join().get();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "endpoint setup failed: UDP relay " + loopback_text_of(relay.address()) + " did not answer");
    EXPECT_GE(took, timings.udp_handshake_limit);

    int joins = 0;
    while (auto datagram = relay.receive(50ms)) {
        EXPECT_EQ(expect_join(datagram), (RelayJoin{udp_join_token, 0}));
        ++joins;
    }
    EXPECT_GE(joins, 1);
    EXPECT_LE(joins, took / timings.udp_join_repeat + 1);
}

TEST_F(UdpRelayJoin, ClosedRelayPortFailsWithTheSystemError) {
    auto closed_port = relay.address();
    {
        UdpPeer gone;
        closed_port = gone.address();
    }
    auto result =
        io.spawn(join_relay({RelayEndpoint::Kind::Udp, loopback_text_of(closed_port)}, udp_join_token, {})).get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "network I/O failed: Connection refused (os error 111)");
}

TEST_F(UdpRelayJoin, UnusableAddressesFailBeforeAnyDatagram) {
    struct Case {
        std::string address;
        std::string error;
    };
    for (const auto& [address, error] : std::vector<Case>{
             {"no-port-here", "network I/O failed: invalid socket address"},
             {"127.0.0.1:99999", "network I/O failed: invalid port value"},
             {"[::1]:4000", "endpoint setup failed: UDP relay [::1]:4000 did not answer"},
         }) {
        auto result = io.spawn(join_relay({RelayEndpoint::Kind::Udp, address}, udp_join_token, {})).get();
        ASSERT_FALSE(result.has_value()) << address;
        EXPECT_EQ(result.error().display(), error);
    }
}

TEST_F(UdpRelayJoin, BridgePassesDatagramsBothWaysOnceTheLocalPeerSpoke) {
    auto joined = join();
    auto client = accept_join();
    auto bridge = *joined.get();
    expect_join(relay.receive());  // keep-alive

    relay.send(bytes_of("too early"), client);
    std::this_thread::sleep_for(100ms);
    local.send(bytes_of("from local"), bridge);
    auto up = relay.receive();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->bytes, bytes_of("from local"));
    EXPECT_EQ(up->from, client);

    relay.send(bytes_of("from relay"), client);
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("from relay"));  // the early datagram was dropped
    EXPECT_EQ(down->from, bridge);
}

TEST_F(UdpRelayJoin, BatchesPassDatagramByDatagramBothWays) {
    auto joined_bridge = join();
    auto client = accept_join();
    auto bridge = *joined_bridge.get();
    expect_join(relay.receive());  // keep-alive

    auto up = numbered_datagrams(30, 1200, 17);
    local.send_segmented(joined(up), 1200, bridge);
    for (const auto& datagram : up) {
        auto passed = relay.receive();
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->bytes, datagram);
    }
    auto down = numbered_datagrams(30, 1000, 999);
    relay.send_segmented(joined(down), 1000, client);
    for (const auto& datagram : down) {
        auto passed = local.receive();
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->bytes, datagram);
    }
}

TEST_F(UdpRelayJoin, GivenLocalPeerGetsRelayedDataBeforeItSpeaks) {
    auto joined = join(local.address());
    auto client = accept_join();
    auto bridge = *joined.get();
    relay.send(bytes_of("hello"), client);
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("hello"));
    EXPECT_EQ(down->from, bridge);
}

TEST_F(UdpRelayJoin, ControlDatagramsFromTheRelayAreNotPassedOn) {
    auto joined = join(local.address());
    auto client = accept_join();
    joined.get();
    expect_join(relay.receive());
    relay.send(encode_relay_control(RelayJoined{}), client);
    relay.send(encode_relay_control(RelayJoin{udp_join_token, 1}), client);
    relay.send(encode_relay_control(RelayCookie{31}), client);
    // The cookie is taken and answered at once.
    EXPECT_EQ(expect_join(relay.receive()), (RelayJoin{udp_join_token, 31}));
    relay.send(bytes_of("data"), client);
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("data"));
}

TEST_F(UdpRelayJoin, BridgeWithOnlyCookiesFromTheRelayClosesAfterTheInactivityLimit) {
    RelayTimings quick;
    quick.udp_keep_alive_interval = 50ms;
    quick.udp_inactivity_limit = 400ms;
    auto joined = join({}, quick);
    auto client = accept_join();
    joined.get();

    // Cookies keep coming but are no activity; keep-alives stop once the limit has passed.
    auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_join;
    std::uint64_t cookie = 100;
    while (std::chrono::steady_clock::now() - started < 1500ms) {
        relay.send(encode_relay_control(RelayCookie{++cookie}), client);
        while (auto datagram = relay.receive(20ms)) {
            auto join = expect_join(datagram);
            EXPECT_EQ(join.token, udp_join_token);
            last_join = std::chrono::steady_clock::now();
        }
    }
    ASSERT_TRUE(last_join);
    EXPECT_GE(*last_join - started, 300ms);
    EXPECT_LE(*last_join - started, 1000ms);
    EXPECT_EQ(captured.with_message("UDP relay bridge closed").size(), 1u);
}

TEST_F(UdpRelayJoin, TrafficKeepsTheBridgeOpenPastTheInactivityLimit) {
    RelayTimings quick;
    quick.udp_keep_alive_interval = 50ms;
    // Traffic every 100 ms for twice the limit; the limit leaves room for a loaded machine's late ticks.
    quick.udp_inactivity_limit = 800ms;
    auto joined = join(local.address(), quick);
    auto client = accept_join();
    joined.get();
    for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(100ms);
        relay.send(bytes_of("tick"), client);
        auto down = local.receive();
        ASSERT_TRUE(down) << "round " << i;
    }
    EXPECT_TRUE(captured.with_message("UDP relay bridge closed").empty());
}

TEST_F(UdpRelayJoin, JoinTaskLogsAFailedJoin) {
    RelayEndpoint relay_entry{RelayEndpoint::Kind::Tcp, "no-port-here"};
    io.spawn(relay_join_task(relay_entry, udp_join_token, {})).get();
    auto warnings = captured.with_message("could not join the relay");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "transport::relay");
    EXPECT_EQ(CapturedLog::field(warnings[0], "relay"), "Tcp(\"no-port-here\")");
    EXPECT_EQ(CapturedLog::field(warnings[0], "error"),
              "endpoint setup failed: connecting to relay no-port-here: invalid socket address");
}

TEST_F(UdpRelayJoin, JoinTaskLogsNothingOnSuccess) {
    auto task =
        io.spawn(relay_join_task({RelayEndpoint::Kind::Udp, loopback_text_of(relay.address())}, udp_join_token, {}));
    accept_join();
    task.get();
    EXPECT_TRUE(captured.with_message("could not join the relay").empty());
}

}  // namespace
}  // namespace brivel::transport
