// A bare signaling client for attack tests: a plain WebSocket from a chosen local address (127.0.0.2 and the
// like stand for "another host" on loopback), which reads, and so answers pings, only when the test asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "ready_wait.hpp"

namespace brivel::signaling::test {

class RawSignalingClient {
public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // Connects from `from` (port chosen by the system) to the server's "/ws"; null when that fails. A
    // `receive_buffer` size makes the socket's receive buffer that small, so that unread events back up at the
    // server instead of in this end's kernel buffers.
    static boost::asio::awaitable<std::unique_ptr<RawSignalingClient>> open(boost::asio::ip::tcp::endpoint server,
                                                                            boost::asio::ip::address from,
                                                                            int receive_buffer = 0) {
        namespace asio = boost::asio;
        auto client = std::unique_ptr<RawSignalingClient>(new RawSignalingClient(co_await asio::this_coro::executor));
        auto& socket = boost::beast::get_lowest_layer(client->ws_).socket();
        boost::system::error_code error;
        socket.open(server.protocol(), error);
        if (!error && receive_buffer > 0)
            socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), error);
        if (!error) socket.bind(asio::ip::tcp::endpoint(from, 0), error);
        if (!error) co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            co_await client->ws_.async_handshake(server.address().to_string(), "/ws",
                                                 asio::redirect_error(asio::use_awaitable, error));
        }
        if (error) co_return nullptr;
        client->ws_.binary(true);
        co_return client;
    }

    // False when the connection has ended (`failure` tells how).
    boost::asio::awaitable<bool> send(const SignalingRequest& request) {
        co_return co_await send_raw(encode_signaling_request(request));
    }
    boost::asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes) {
        boost::system::error_code error;
        co_await ws_.async_write(boost::asio::buffer(bytes),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) failure_ = "sending failed: " + error.message();
        co_return !error;
    }

    // The next event; nullopt when the connection ended, nothing came within `limit`, or it did not decode
    // (`failure` tells which).
    boost::asio::awaitable<std::optional<SignalingEvent>> next(
        std::chrono::steady_clock::duration limit = brivel::test::ready_limit(std::chrono::seconds(10))) {
        boost::beast::get_lowest_layer(ws_).expires_after(limit);
        buffer_.clear();
        boost::system::error_code error;
        co_await ws_.async_read(buffer_, boost::asio::redirect_error(boost::asio::use_awaitable, error));
        boost::beast::get_lowest_layer(ws_).expires_never();
        if (error) {
            failure_ = error == boost::beast::error::timeout
                           ? "nothing came within " +
                                 std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s"
                           : "the connection ended: " + error.message();
            co_return std::nullopt;
        }
        const auto* data = static_cast<const std::uint8_t*>(buffer_.data().data());
        auto event = decode_signaling_event(std::span<const std::uint8_t>(data, buffer_.size()));
        if (!event) {
            failure_ = "an event that did not decode";
            co_return std::nullopt;
        }
        co_return std::move(*event);
    }

    // Why the last `send` or `next` that failed did so.
    const std::string& failure() const { return failure_; }

    Stream& stream() { return ws_; }

private:
    explicit RawSignalingClient(boost::asio::any_io_executor executor) : ws_(executor) {}

    Stream ws_;
    boost::beast::flat_buffer buffer_;
    std::string failure_;
};

}  // namespace brivel::signaling::test
