// Datagram sends and receives for the relay bridges: a send goes out at once when the socket has room and
// waits only when it has none; receiving drains what is queued without suspending for every datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// The socket must be in non-blocking mode.
boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                std::span<const std::uint8_t> datagram,
                                                                const boost::asio::ip::udp::endpoint& to);
// The same on a connected socket.
boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                std::span<const std::uint8_t> datagram);

// One queued datagram, without waiting: its size, or nullopt when nothing is queued or the receive failed
// (then `error` says why).
std::optional<std::size_t> receive_now(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                       boost::asio::ip::udp::endpoint& from, boost::system::error_code& error);
std::optional<std::size_t> receive_now(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                       boost::system::error_code& error);

// Waits until the socket has a datagram (or an error) to read.
boost::asio::awaitable<boost::system::error_code> wait_readable(boost::asio::ip::udp::socket& socket);

}  // namespace brivel::transport
