// The client end of one WebSocket connection, plain ("ws") or over TLS ("wss"). For "wss" the server's
// certificate must chain to one of the system's root authorities and name the host. The opening handshake is
// the plain one: no subprotocol, no extension, no extra header. Pings and close requests from the server are
// answered by the connection itself.
//
// Every operation runs on the connection's own strand, so they may be called from any executor; the callers
// keep to one write or ping at a time and one read at a time. The connection closes when the last reference
// to it goes, or at once with `close`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "brivel/signaling/websocket_url.hpp"

namespace brivel::signaling {

// One complete message as it arrived.
struct WebSocketMessage {
    bool binary = false;
    std::vector<std::uint8_t> payload;
};

// Looks up the addresses of a host name for a port; the error is the resolver's text. Giving up on it must be
// possible at any time: cancelling the wait ends it at once, whatever the lookup underneath is doing.
using NameResolver =
    std::function<boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>(
        std::string host, std::string port)>;

// The system's resolver on a thread of its own, which a caller that stops waiting leaves to finish unseen.
NameResolver system_name_resolver();

// Why a connection could not be opened: the error of the step that failed, or the resolver's text when
// the host name did not resolve.
struct WebSocketOpenError {
    boost::system::error_code code;
    std::string resolver_text;  // set when name resolution failed

    std::string message() const { return resolver_text.empty() ? code.message() : resolver_text; }
};

class WebSocketClient {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Deadline = std::chrono::steady_clock::time_point;

    // Incoming messages larger than this end the connection with an error.
    static constexpr std::size_t max_message_bytes = 1024 * 1024;

    virtual ~WebSocketClient() = default;

    // Resolves the host (an address literal needs no resolver), connects, runs the TLS handshake for "wss"
    // and the opening handshake. Every step, the name resolution included, and every read and write after
    // them until `clear_deadline`, fails with `boost::beast::error::timeout` once `deadline` has passed.
    // An empty `resolve` is the system's resolver.
    static boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketClient>, WebSocketOpenError>> open(
        boost::asio::any_io_executor executor, WebSocketUrl url, Deadline deadline, NameResolver resolve = {});

    // Lets reads and writes take as long as they take from now on.
    virtual boost::asio::awaitable<void> clear_deadline() = 0;

    // One binary message, written whole.
    virtual boost::asio::awaitable<boost::system::error_code> write_binary(std::vector<std::uint8_t> payload) = 0;
    // A ping with an empty payload.
    virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
    // The next complete message. A close from the server ends it with `boost::beast::websocket::error::closed`.
    virtual boost::asio::awaitable<std::expected<WebSocketMessage, boost::system::error_code>> read() = 0;

    // Called on the strand whenever a ping, pong or close frame arrives during a read.
    virtual void on_control_frame(std::function<void()> observer) = 0;

    // Closes the socket; pending and later operations fail.
    virtual void close() = 0;

    virtual const Strand& strand() const = 0;
};

}  // namespace brivel::signaling
