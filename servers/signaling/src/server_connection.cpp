#include "server_connection.hpp"

#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "brivel/log/log.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "log_target.hpp"

namespace brivel::signaling_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view websocket_path = "/ws";
constexpr std::size_t max_request_header_bytes = 8 * 1024;
// Completion with the error as a value.
auto into(error_code& error) {
    return asio::redirect_error(asio::use_awaitable, error);
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

bool is_websocket_path(beast::string_view target) {
    const auto query = target.find('?');
    return target.substr(0, query) == websocket_path;
}

template <typename Stream>
class Connection final : public ServerConnection, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <typename... StreamArgs>
    Connection(std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<SignalingHub> hub, const ServerLimits& limits,
               std::unique_ptr<ConnectionTally::Ticket> admission, StreamArgs&&... stream_args)
        : tls_(std::move(tls)),
          hub_(std::move(hub)),
          limits_(limits),
          admission_(std::move(admission)),
          ws_(std::forward<StreamArgs>(stream_args)...),
          registration_timer_(ws_.get_executor()) {
        error_code error;
        auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(error);
        if (!error) remote_ = asio::ip::udp::endpoint(remote.address(), remote.port());
    }

    void start() override { asio::co_spawn(ws_.get_executor(), run(this->shared_from_this()), asio::detached); }

    void close() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_now(); });
    }

    void deliver(std::shared_ptr<const std::vector<std::uint8_t>> event) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), event = std::move(event)]() mutable {
            self->enqueue(std::move(event));
        });
    }

    asio::ip::udp::endpoint remote_address() const override { return remote_; }

private:
    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        const bool opened = co_await self->open();
        if (opened) {
            co_await self->read_requests();
            self->hub_->disconnect(self);
        }
        self->close_now();
    }

    // The TLS handshake, the HTTP upgrade request at "/ws" and the WebSocket handshake.
    asio::awaitable<bool> open() {
        beast::get_lowest_layer(ws_).expires_after(limits_.handshake_timeout);
        if constexpr (std::is_same_v<Stream, SecureStream>) {
            error_code error;
            co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, into(error));
            if (error) {
                log::debug(log_target, "TLS handshake failed", {log::shown("error", error.message())});
                co_return false;
            }
        }
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(max_request_header_bytes);
        error_code read_error;
        co_await http::async_read(ws_.next_layer(), buffer, parser, into(read_error));
        if (read_error) {
            log::debug(log_target, "no upgrade request", {log::shown("error", read_error.message())});
            co_return false;
        }
        auto request = parser.release();
        if (!websocket::is_upgrade(request) || !is_websocket_path(request.target())) {
            http::response<http::string_body> response(http::status::not_found, request.version());
            response.set(http::field::connection, "close");
            response.body() = "not found\n";
            response.prepare_payload();
            error_code ignored;
            co_await http::async_write(ws_.next_layer(), response, into(ignored));
            co_return false;
        }
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout{limits_.handshake_timeout, limits_.idle_timeout, false});
        ws_.read_message_max(limits_.max_message_bytes);
        ws_.binary(true);
        error_code accept_error;
        co_await ws_.async_accept(request, into(accept_error));
        if (accept_error) {
            log::debug(log_target, "WebSocket handshake failed", {log::shown("error", accept_error.message())});
            co_return false;
        }
        watch_registration();
        co_return true;
    }

    void watch_registration() {
        registration_timer_.expires_after(limits_.registration_timeout);
        registration_timer_.async_wait([self = this->shared_from_this()](error_code error) {
            if (!error && !self->register_seen_) self->close_now();
        });
    }

    asio::awaitable<void> read_requests() {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            error_code error;
            const std::size_t size = co_await ws_.async_read(buffer, into(error));
            if (error) co_return;
            if (!ws_.got_binary()) continue;
            const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
            auto request = signaling::decode_signaling_request(std::span<const std::uint8_t>(data, size));
            if (!request) {
                log::debug(log_target, "malformed message",
                           {log::text("address", remote_.address().to_string()),
                            log::text("error", request.error().display())});
                hub_->handle_malformed(this->shared_from_this());
                continue;
            }
            if (std::holds_alternative<signaling::Register>(*request) && !register_seen_) {
                register_seen_ = true;
                registration_timer_.cancel();
            }
            hub_->handle(this->shared_from_this(), *request);
        }
    }

    void enqueue(std::shared_ptr<const std::vector<std::uint8_t>> event) {
        if (closed_) return;
        queued_bytes_ += event->size();
        if (queued_bytes_ > limits_.max_queued_bytes) {
            log::info(log_target, "dropping a client that does not read",
                      {log::text("address", remote_.address().to_string())});
            close_now();
            return;
        }
        queue_.push_back(std::move(event));
        if (!writing_) write_next();
    }

    void write_next() {
        writing_ = true;
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = this->shared_from_this()](error_code error, std::size_t) {
                            self->queued_bytes_ -= self->queue_.front()->size();
                            self->queue_.pop_front();
                            if (error) {
                                self->close_now();
                                return;
                            }
                            if (self->queue_.empty()) {
                                self->writing_ = false;
                            } else {
                                self->write_next();
                            }
                        });
    }

    void close_now() {
        if (closed_) return;
        closed_ = true;
        registration_timer_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    std::shared_ptr<SignalingHub> hub_;
    const ServerLimits limits_;
    std::unique_ptr<ConnectionTally::Ticket> admission_;
    Stream ws_;
    asio::steady_timer registration_timer_;
    asio::ip::udp::endpoint remote_;
    std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool register_seen_ = false;
};

}  // namespace

std::shared_ptr<ServerConnection> ServerConnection::create(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                                           std::shared_ptr<SignalingHub> hub,
                                                           const ServerLimits& limits,
                                                           std::unique_ptr<ConnectionTally::Ticket> admission) {
    if (tls) {
        auto& context = *tls;
        return std::make_shared<Connection<SecureStream>>(std::move(tls), std::move(hub), limits, std::move(admission),
                                                          std::move(socket), context);
    }
    return std::make_shared<Connection<PlainStream>>(nullptr, std::move(hub), limits, std::move(admission),
                                                     std::move(socket));
}

}  // namespace brivel::signaling_server
