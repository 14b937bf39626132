#include "datagram_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transport {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::const_buffer buffer_of(std::span<const std::uint8_t> bytes) { return asio::buffer(bytes.data(), bytes.size()); }
asio::mutable_buffer buffer_of(std::span<std::uint8_t> bytes) { return asio::buffer(bytes.data(), bytes.size()); }

}  // namespace

asio::awaitable<boost::system::error_code> send_datagram(udp::socket& socket, std::span<const std::uint8_t> datagram,
                                                         const udp::endpoint& to) {
    boost::system::error_code error;
    socket.send_to(buffer_of(datagram), to, 0, error);
    if (error != asio::error::would_block) co_return error;
    auto [wait_error, sent] = co_await socket.async_send_to(buffer_of(datagram), to, use_tuple);
    co_return wait_error;
}

asio::awaitable<boost::system::error_code> send_datagram(udp::socket& socket, std::span<const std::uint8_t> datagram) {
    boost::system::error_code error;
    socket.send(buffer_of(datagram), 0, error);
    if (error != asio::error::would_block) co_return error;
    auto [wait_error, sent] = co_await socket.async_send(buffer_of(datagram), use_tuple);
    co_return wait_error;
}

std::optional<std::size_t> receive_now(udp::socket& socket, std::span<std::uint8_t> buffer, udp::endpoint& from,
                                       boost::system::error_code& error) {
    auto size = socket.receive_from(buffer_of(buffer), from, 0, error);
    if (error) return std::nullopt;
    return size;
}

std::optional<std::size_t> receive_now(udp::socket& socket, std::span<std::uint8_t> buffer,
                                       boost::system::error_code& error) {
    auto size = socket.receive(buffer_of(buffer), 0, error);
    if (error) return std::nullopt;
    return size;
}

asio::awaitable<boost::system::error_code> wait_readable(udp::socket& socket) {
    auto [error] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    co_return error;
}

}  // namespace brivel::transport
