// The background task of a joined TCP relay: every datagram from the bridge socket goes to the relay as one
// frame, every frame from the relay goes to the local peer as one datagram.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// Runs on a strand of the sockets' executor, on its own, until the stream or the bridge socket fails.
void start_tcp_relay_adapter(boost::asio::ip::udp::socket bridge, boost::asio::ip::tcp::socket stream,
                             std::optional<boost::asio::ip::udp::endpoint> local_peer);

}  // namespace brivel::transport
