// Datagram sends and receives for the relay bridges: a send goes out at once when the socket has room and
// waits only when it has none; batches of equal-sized datagrams leave in one system call where it can.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/socket_address.hpp"
#include "brivel/transport/udp_batch_io.hpp"

namespace brivel::transport {

// A non-blocking socket call that found no data (or no room) yet.
inline bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// One datagram on a connected socket in non-blocking mode.
boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                std::span<const std::uint8_t> datagram);

// The datagrams of `batch` (segments of `segment_size` bytes, the last possibly shorter; an empty batch is one
// empty datagram) to `to`. The error is the system's errno, 0 on success.
boost::asio::awaitable<int> send_batch(boost::asio::ip::udp::socket& socket, UdpBatchIo& io, const SocketAddress& to,
                                       std::span<const std::uint8_t> batch, std::size_t segment_size);

// Waits until the socket has something (a datagram or an error) to read.
boost::asio::awaitable<boost::system::error_code> wait_readable(boost::asio::ip::udp::socket& socket);

}  // namespace brivel::transport
