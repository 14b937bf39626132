/*
 * Opens and drives a WebSocket connection with Boost.Beast. `WebSocketClient::open` first turns
 * the host into addresses, an address literal directly or a name through the resolver raced
 * against the deadline. Then, on a new strand, it connects over TCP; for "wss" it builds a
 * verifying TLS context, sets SNI and the host-name check and runs the TLS handshake; last comes
 * the WebSocket handshake. The result is a `Connection` over the plain or TLS stream, whose public
 * operations each run a static coroutine on the strand holding a `shared_ptr` to it. The expiry
 * set from the deadline before connecting stays on the socket until `clear_deadline`.
 */
#include "brivel/signaling/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "brivel/async/run_on.hpp"
#include "brivel/transport/abandonable_resolve.hpp"

namespace brivel::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion with the error as a value.
auto into(error_code& error) {
    // `redirect_error` stores a failure in `error` instead of throwing it out of the `co_await`;
    // each caller checks `error` afterwards.
    return asio::redirect_error(asio::use_awaitable, error);
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The opening handshake carries only the headers the protocol needs.
void drop_extra_headers(websocket::request_type& request) {
    // Beast's default handshake request carries a User-Agent header; erasing it leaves the request
    // with only what the protocol needs.
    request.erase(beast::http::field::user_agent);
}

std::shared_ptr<asio::ssl::context> verifying_tls_context(error_code& error) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // If the system's root locations cannot be loaded, no context is returned and `error` says
    // why, so the open fails.
    context->set_default_verify_paths(error);
    if (error) return nullptr;
    // `verify_peer` fails the TLS handshake on a chain that does not verify; the host name is
    // checked by the callback set in `connect_on_strand`.
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

template <typename Stream>
class Connection final : public WebSocketClient, public std::enable_shared_from_this<Connection<Stream>> {
public:
    // `args` build the stream: the strand alone for a plain stream, the strand and the TLS context
    // for a secure one.
    template <typename... Args>
    Connection(Strand strand, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
        : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

    Stream& stream() { return ws_; }
    beast::tcp_stream& lowest_layer() { return beast::get_lowest_layer(ws_); }

    asio::awaitable<void> clear_deadline() override {
        // `shared_from_this` keeps the connection alive through the operation even if the caller
        // drops its last reference meanwhile.
        co_await async::run_on(strand_, do_clear_deadline(this->shared_from_this()));
    }

    asio::awaitable<error_code> write_binary(std::vector<std::uint8_t> payload) override {
        co_return co_await async::run_on(strand_, do_write(this->shared_from_this(), std::move(payload)));
    }

    asio::awaitable<error_code> ping() override {
        co_return co_await async::run_on(strand_, do_ping(this->shared_from_this()));
    }

    asio::awaitable<std::expected<WebSocketMessage, error_code>> read() override {
        co_return co_await async::run_on(strand_, do_read(this->shared_from_this()));
    }

    void on_control_frame(std::function<void()> observer) override {
        // Posted so the stream is touched only on its strand; the new observer replaces any
        // earlier one and is called alike for pings, pongs and closes.
        asio::post(strand_, [self = this->shared_from_this(), observer = std::move(observer)]() mutable {
            self->ws_.control_callback(
                [observer = std::move(observer)](websocket::frame_type, beast::string_view) { observer(); });
        });
    }

    void close() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            // A failed shutdown does not stop the close that follows it.
            error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

    const Strand& strand() const override { return strand_; }

private:
    // These run on the strand.
    static asio::awaitable<void> do_clear_deadline(std::shared_ptr<Connection> self) {
        // Removes the expiry set from the open deadline; without it, every read or write after the
        // deadline would fail with a timeout.
        beast::get_lowest_layer(self->ws_).expires_never();
        co_return;
    }

    static asio::awaitable<error_code> do_write(std::shared_ptr<Connection> self, std::vector<std::uint8_t> payload) {
        error_code error;
        self->ws_.binary(true);
        co_await self->ws_.async_write(asio::buffer(payload), into(error));
        co_return error;
    }

    static asio::awaitable<error_code> do_ping(std::shared_ptr<Connection> self) {
        error_code error;
        co_await self->ws_.async_ping({}, into(error));
        co_return error;
    }

    static asio::awaitable<std::expected<WebSocketMessage, error_code>> do_read(std::shared_ptr<Connection> self) {
        // A fresh buffer for every read, so nothing of one message carries into the next.
        beast::flat_buffer buffer;
        error_code error;
        const std::size_t size = co_await self->ws_.async_read(buffer, into(error));
        if (error) co_return std::unexpected(error);
        // The flat buffer holds the message's `size` bytes in one block; they are copied out
        // before it goes.
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        // Text messages come out too, with `binary` false.
        co_return WebSocketMessage{self->ws_.got_binary(), std::vector<std::uint8_t>(data, data + size)};
    }

    Strand strand_;
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    Stream ws_;
};

using Endpoints = std::vector<tcp::endpoint>;

// The addresses to connect to: the host itself when it is an address literal, else the resolver's answer,
// given up on when the deadline passes first (a resolver that never answers must not hold the caller).
asio::awaitable<std::expected<Endpoints, WebSocketOpenError>> resolve(const WebSocketUrl& url,
                                                                      WebSocketClient::Deadline deadline,
                                                                      const NameResolver& resolver) {
    error_code literal_error;
    const auto literal = asio::ip::make_address(url.host, literal_error);
    if (!literal_error) co_return Endpoints{tcp::endpoint(literal, url.port)};

    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // `||` runs both and cancels the loser: the resolver's answer gives index 0, the timer firing
    // gives index 1, at once when `deadline` has already passed.
    auto first = co_await (resolver(url.host, std::to_string(url.port)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return std::unexpected(WebSocketOpenError{make_error_code(beast::error::timeout), {}});
    auto& found = std::get<0>(first);
    if (!found) {
        co_return std::unexpected(WebSocketOpenError{make_error_code(asio::error::host_not_found), found.error()});
    }
    // A lookup that succeeds with no addresses would leave `async_connect` nothing to try, so it
    // counts as host not found, with no resolver text.
    if (found->empty()) co_return std::unexpected(WebSocketOpenError{make_error_code(asio::error::host_not_found), {}});
    co_return std::move(*found);
}

template <typename Stream>
asio::awaitable<error_code> websocket_handshake(Stream& ws, const WebSocketUrl& url) {
    // Set before the handshake: the decorator shapes the request, and the size limit and binary
    // default hold for the whole connection.
    ws.set_option(websocket::stream_base::decorator(drop_extra_headers));
    ws.read_message_max(WebSocketClient::max_message_bytes);
    ws.binary(true);
    error_code error;
    const std::string host = url.host_header();
    // `host_header` brackets IPv6 and adds a non-default port: host "::1" with port 8080 gives
    // "[::1]:8080".
    co_await ws.async_handshake(host, url.target, into(error));
    co_return error;
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketClient>, error_code>> connect_on_strand(
    WebSocketClient::Strand strand, WebSocketUrl url, WebSocketClient::Deadline deadline, Endpoints resolved) {
    if (!url.secure) {
        auto connection = std::make_shared<Connection<PlainStream>>(strand, nullptr, strand);
        connection->lowest_layer().expires_at(deadline);
        error_code connect_error;
        // Each resolved address is tried in turn until one connects.
        co_await connection->lowest_layer().async_connect(resolved, into(connect_error));
        if (connect_error) co_return std::unexpected(connect_error);
        if (auto error = co_await websocket_handshake(connection->stream(), url)) co_return std::unexpected(error);
        co_return connection;
    }

    error_code tls_error;
    auto tls = verifying_tls_context(tls_error);
    if (!tls) co_return std::unexpected(tls_error);
    auto connection = std::make_shared<Connection<SecureStream>>(strand, tls, strand, *tls);
    connection->lowest_layer().expires_at(deadline);
    error_code connect_error;
    co_await connection->lowest_layer().async_connect(resolved, into(connect_error));
    if (connect_error) co_return std::unexpected(connect_error);

    error_code address_error;
    // SNI is sent only for a host name, since the server-name extension carries no IP literals.
    asio::ip::make_address(url.host, address_error);
    const bool host_is_name = static_cast<bool>(address_error);
    if (host_is_name &&
        !SSL_set_tlsext_host_name(connection->stream().next_layer().native_handle(), url.host.c_str())) {
        // `ERR_get_error` takes OpenSSL's queued error for the failed call, in Asio's SSL
        // category.
        co_return std::unexpected(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // With `verify_peer`, a certificate that verifies but does not name `url.host` also fails the
    // handshake.
    connection->stream().next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
    error_code handshake_error;
    co_await connection->stream().next_layer().async_handshake(asio::ssl::stream_base::client, into(handshake_error));
    if (handshake_error) co_return std::unexpected(handshake_error);
    if (auto error = co_await websocket_handshake(connection->stream(), url)) co_return std::unexpected(error);
    co_return connection;
}

}  // namespace

NameResolver system_name_resolver() {
    return [](std::string host, std::string port) -> asio::awaitable<std::expected<Endpoints, std::string>> {
        // A caller that stops waiting leaves the lookup to finish unseen; each entry's address and
        // port become a TCP endpoint.
        auto found = co_await transport::resolve_abandonable(std::move(host), std::move(port));
        if (!found) co_return std::unexpected(std::move(found.error()));
        Endpoints endpoints;
        for (const auto& entry : *found) endpoints.emplace_back(entry.address(), entry.port());
        co_return endpoints;
    };
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketClient>, WebSocketOpenError>> WebSocketClient::open(
    asio::any_io_executor executor, WebSocketUrl url, Deadline deadline, NameResolver resolve_name) {
    if (!resolve_name) resolve_name = system_name_resolver();
    auto resolved = co_await resolve(url, deadline, resolve_name);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // Resolution may have used up the deadline; this fails with a timeout before a strand or
    // socket is made.
    if (Deadline::clock::now() >= deadline) {
        co_return std::unexpected(WebSocketOpenError{make_error_code(beast::error::timeout), {}});
    }
    auto strand = asio::make_strand(executor);
    // Connecting and both handshakes run on the strand the connection keeps, so its stream is used
    // from that strand from the start.
    auto connected =
        co_await async::run_on(strand, connect_on_strand(strand, std::move(url), deadline, std::move(*resolved)));
    if (!connected) co_return std::unexpected(WebSocketOpenError{connected.error(), {}});
    co_return std::move(*connected);
}

}  // namespace brivel::signaling
