// Two bridges joined with one token to the relay servers of this project pass datagrams between two
// local endpoints, the way two PCs' QUIC endpoints talk through a relay.
#include <gtest/gtest.h>

#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/relay_join.hpp"
#include "relay_test_support.hpp"

namespace brivel::transport {
namespace {

using namespace relay_test;

constexpr RelayToken server_token = {9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};

class RelayThroughServer : public testing::TestWithParam<RelayEndpoint::Kind> {
protected:
    RelayThroughServer() {
        auto loopback = asio::ip::address_v4::loopback();
        udp_relay = *relay_server::UdpRelay::bind(server.io.get_executor(), udp::endpoint(loopback, 0));
        tcp_relay = *relay_server::TcpRelay::bind(server.io.get_executor(), tcp::endpoint(loopback, 0));
        udp_relay->start();
        tcp_relay->start();
    }
    ~RelayThroughServer() override {
        udp_relay->stop();
        tcp_relay->stop();
    }

    RelayEndpoint relay_entry() const {
        auto port = GetParam() == RelayEndpoint::Kind::Udp ? udp_relay->local_address().port()
                                                           : tcp_relay->local_address().port();
        return {GetParam(), "127.0.0.1:" + std::to_string(port)};
    }

    CapturedLog captured;
    IoThread server;
    IoThread client;
    std::shared_ptr<relay_server::UdpRelay> udp_relay;
    std::shared_ptr<relay_server::TcpRelay> tcp_relay;
};

TEST_P(RelayThroughServer, TwoBridgesWithOneTokenTalk) {
    UdpPeer receiving_endpoint;
    UdpPeer connecting_endpoint;
    // The relay answers however late a loaded machine lets it: the join's limit only bounds a hang.
    RelayTimings timings;
    timings.udp_handshake_limit = brivel::test::ready_limit(10s);
    // The receiving PC joins first and names its endpoint; the connecting PC joins without a local peer.
    auto receiving_bridge =
        client.spawn(join_relay(relay_entry(), server_token, receiving_endpoint.address(), timings)).get();
    ASSERT_TRUE(receiving_bridge.has_value()) << receiving_bridge.error().display();
    auto connecting_bridge = client.spawn(join_relay(relay_entry(), server_token, {}, timings)).get();
    ASSERT_TRUE(connecting_bridge.has_value()) << connecting_bridge.error().display();

    // The first datagram may race the pairing on the relay; repeat it as QUIC would.
    std::optional<UdpPeer::Datagram> arrived;
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(10s);
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        connecting_endpoint.send(bytes_of("initial"), *connecting_bridge);
        arrived = receiving_endpoint.receive(200ms);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->bytes, bytes_of("initial"));
    EXPECT_EQ(arrived->from, *receiving_bridge);

    for (int i = 0; i < 50; ++i) {
        Bytes datagram(1200, static_cast<std::uint8_t>(i));
        receiving_endpoint.send(datagram, *receiving_bridge);
        auto back = connecting_endpoint.receive();
        ASSERT_TRUE(back) << "datagram " << i;
        EXPECT_EQ(back->bytes, datagram);
        EXPECT_EQ(back->from, *connecting_bridge);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayThroughServer, testing::Values(RelayEndpoint::Kind::Udp, RelayEndpoint::Kind::Tcp),
                         [](const auto& param_info) {
                             return param_info.param == RelayEndpoint::Kind::Udp ? "Udp" : "Tcp";
                         });

}  // namespace
}  // namespace brivel::transport
