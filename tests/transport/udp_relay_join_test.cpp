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

// Timings for a relay that answers: it is heard however late a loaded machine lets it answer (the handshake
// limit only bounds a hang), and the client sends nothing that the test did not draw from it (no Join repeated
// unasked, no keep-alive but the first).
RelayTimings answered() {
    RelayTimings timings;
    timings.udp_handshake_limit = brivel::test::ready_limit(10s);
    timings.udp_join_repeat = brivel::test::ready_limit(10s);
    timings.udp_keep_alive_interval = brivel::test::ready_limit(60s);
    return timings;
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
    auto joined = join({}, answered());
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
    auto joined = join({}, answered());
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
        io.spawn(join_relay({RelayEndpoint::Kind::Udp, loopback_text_of(closed_port)}, udp_join_token, {}, answered()))
            .get();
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
    auto joined = join({}, answered());
    auto client = accept_join();
    auto bridge = *joined.get();
    expect_join(relay.receive());  // keep-alive

    relay.send(bytes_of("too early"), client);
    // The bridge takes the relay's datagrams in order: once it has answered the cookie sent after the early
    // datagram, it has dealt with that one too.
    relay.send(encode_relay_control(RelayCookie{7}), client);
    EXPECT_EQ(expect_join(relay.receive()), (RelayJoin{udp_join_token, 7}));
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
    auto joined_bridge = join({}, answered());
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
    auto joined = join(local.address(), answered());
    auto client = accept_join();
    auto bridge = *joined.get();
    relay.send(bytes_of("hello"), client);
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("hello"));
    EXPECT_EQ(down->from, bridge);
}

TEST_F(UdpRelayJoin, ControlDatagramsFromTheRelayAreNotPassedOn) {
    auto joined = join(local.address(), answered());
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
    RelayTimings quick = answered();
    quick.udp_keep_alive_interval = 50ms;
    quick.udp_inactivity_limit = 400ms;
    // Before the bridge exists, so that the limit counts from after this.
    const auto started = std::chrono::system_clock::now();
    auto joined = join({}, quick);
    auto client = accept_join();
    joined.get();

    // Cookies keep coming, each answered, but are no activity: the bridge closes while they come.
    int joins = 0;
    std::uint64_t cookie = 100;
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(10s);
    while (captured.with_message("UDP relay bridge closed").empty() && std::chrono::steady_clock::now() < deadline) {
        relay.send(encode_relay_control(RelayCookie{++cookie}), client);
        while (auto datagram = relay.receive(20ms)) {
            EXPECT_EQ(expect_join(datagram).token, udp_join_token);
            ++joins;
        }
    }
    const auto closed = captured.with_message("UDP relay bridge closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_GE(closed[0].time - started, quick.udp_inactivity_limit);
    EXPECT_GT(joins, 0);
    // Once closed, the bridge answers nothing more.
    while (relay.receive(20ms)) {
    }
    relay.send(encode_relay_control(RelayCookie{++cookie}), client);
    EXPECT_FALSE(relay.receive(200ms));
}

TEST_F(UdpRelayJoin, TrafficKeepsTheBridgeOpenPastTheInactivityLimit) {
    RelayTimings quick = answered();
    quick.udp_keep_alive_interval = 50ms;
    // Traffic every 100 ms for twice the limit; the limit leaves room for a loaded machine's late ticks.
    quick.udp_inactivity_limit = brivel::test::ready_limit(800ms);
    const auto rounds = 2 * quick.udp_inactivity_limit / 100ms;
    constexpr std::string_view closed_text = "UDP relay bridge closed";
    // The bridge may close only after a silence as long as the limit, which only a machine that stalls makes:
    // then the last tick that came through was sent longer ago than the limit, and another bridge is tried.
    for (int tried = 1;; ++tried) {
        const auto closed_before = captured.with_message(closed_text).size();
        const auto bridge_closed = [&] { return captured.with_message(closed_text).size() > closed_before; };
        auto passed_on = std::chrono::system_clock::now();  // when the last tick that came through was sent
        auto joined = join(local.address(), quick);
        auto client = accept_join();
        joined.get();
        for (int i = 0; i < rounds && !bridge_closed(); ++i) {
            std::this_thread::sleep_for(100ms);
            const auto sent = std::chrono::system_clock::now();
            relay.send(bytes_of("tick"), client);
            const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(10s);
            std::optional<UdpPeer::Datagram> down;
            while (!(down = local.receive(10ms)) && !bridge_closed() && std::chrono::steady_clock::now() < deadline) {
            }
            ASSERT_TRUE(down || bridge_closed()) << "round " << i;
            if (down) passed_on = sent;
        }
        if (!bridge_closed()) return;
        ASSERT_GE(captured.with_message(closed_text).back().time - passed_on, quick.udp_inactivity_limit)
            << "the bridge closed while traffic came";
        ASSERT_LT(tried, 5) << "the machine stalled in every try";
        // What the bridge that closed left behind.
        while (relay.receive(0ms)) {
        }
        while (local.receive(0ms)) {
        }
    }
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
    auto task = io.spawn(
        relay_join_task({RelayEndpoint::Kind::Udp, loopback_text_of(relay.address())}, udp_join_token, {}, answered()));
    accept_join();
    task.get();
    EXPECT_TRUE(captured.with_message("could not join the relay").empty());
}

}  // namespace
}  // namespace brivel::transport
