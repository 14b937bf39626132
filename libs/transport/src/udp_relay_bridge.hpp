// The background task of a joined UDP relay: datagram to datagram between the bridge socket and the relay,
// keep-alive joins, and an end after a long silence.
#pragma once

#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_join.hpp"

namespace brivel::transport {

// `relay` is connected to the relay. Runs on a strand of the sockets' executor, on its own.
void start_udp_relay_bridge(boost::asio::ip::udp::socket bridge, boost::asio::ip::udp::socket relay,
                            const RelayToken& token, std::uint64_t cookie,
                            std::optional<boost::asio::ip::udp::endpoint> local_peer, const RelayTimings& timings);

}  // namespace brivel::transport
