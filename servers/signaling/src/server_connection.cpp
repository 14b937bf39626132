#include "server_connection.hpp"

#include <mutex>
#include <optional>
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
#include "brivel/log/log_throttle.hpp"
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
// What one queued event costs beyond its payload: its place in the queue, the shared pointer's control block
// and the vector, and the allocator's rounding of both allocations (a 19-byte event held about 100 bytes).
// Charged with the payload, so that a flood of small events holds no more memory than the limits say.
constexpr std::size_t queued_event_overhead = 128;
// Connections dropped for not reading are one line a second at most, however many there are and on whichever
// thread they run.
class DroppedLog {
public:
    std::optional<std::uint64_t> admit() {
        std::lock_guard lock(mutex_);
        return throttle_.admit();
    }

private:
    std::mutex mutex_;
    log::LogThrottle throttle_;
};
DroppedLog dropped_log;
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
               std::unique_ptr<ConnectionTally::Ticket> admission, std::shared_ptr<OutgoingBudget> budget,
               StreamArgs&&... stream_args)
        : tls_(std::move(tls)),
          hub_(std::move(hub)),
          limits_(limits),
          admission_(std::move(admission)),
          budget_(std::move(budget)),
          ws_(std::forward<StreamArgs>(stream_args)...),
          registration_timer_(ws_.get_executor()),
          room_timer_(ws_.get_executor()),
          check_timer_(ws_.get_executor()) {
        error_code error;
        auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(error);
        if (!error) remote_ = asio::ip::udp::endpoint(remote.address(), remote.port());
    }

    void start() override { asio::co_spawn(ws_.get_executor(), run(this->shared_from_this()), asio::detached); }

    void close() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_now(); });
    }

    ~Connection() override { budget_->refund(queued_bytes_); }

    void deliver(Event event) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), event = std::move(event)]() mutable {
            self->enqueue(std::move(event));
        });
    }

    void deliver_and_close(Event event) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), event = std::move(event)]() mutable {
            self->enqueue(std::move(event));
            self->close_when_sent_ = true;
            if (!self->writing_) self->close_now();
        });
    }

    void check_alive(std::function<void(bool answered)> done) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), done = std::move(done)]() mutable {
            self->start_check(std::move(done));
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
        // A pong, or a ping of the client's own, shows that the PC is there; the stream calls this while a
        // read is under way, on the strand.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_from_client(); });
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
            heard_from_client();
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
            co_await wait_for_room();
        }
    }

    // Back-pressure: a client whose answers pile up unread is not read from until they have gone out, so
    // that its requests cannot queue more. One that stays behind for the idle time is dropped.
    asio::awaitable<void> wait_for_room() {
        // The hub's answers to the request reach the queue through the strand; let them arrive first.
        co_await asio::post(ws_.get_executor(), asio::use_awaitable);
        while (!closed_ && queued_bytes_ >= limits_.max_queued_bytes / 2) {
            room_timer_.expires_after(limits_.idle_timeout);
            error_code error;
            co_await room_timer_.async_wait(into(error));
            if (!error) drop_for_not_reading();
        }
    }

    void drop_for_not_reading() {
        if (auto left_out = dropped_log.admit()) {
            log::info(log_target, "dropping a client that does not read",
                      {log::text("address", remote_.address().to_string()), log::shown("left_out", *left_out)});
        }
        close_now();
    }

    void start_check(std::function<void(bool answered)> done) {
        if (closed_) return done(false);
        checks_.push_back(std::move(done));
        if (checks_.size() > 1) return;  // the ping under way answers this one too
        // A ping that cannot even be written (the client reads nothing) is not answered either; the timer ends
        // the wait all the same.
        ws_.async_ping({}, [self = this->shared_from_this()](error_code) {});
        check_timer_.expires_after(limits_.holder_check_timeout);
        check_timer_.async_wait([self = this->shared_from_this()](error_code error) {
            if (!error) self->end_checks(false);
        });
    }

    void heard_from_client() {
        if (!checks_.empty()) end_checks(true);
    }

    void end_checks(bool answered) {
        auto waiting = std::move(checks_);
        checks_.clear();
        check_timer_.cancel();
        for (auto& done : waiting) done(answered);
    }

    void enqueue(Event event) {
        if (closed_) return;
        const std::size_t cost = event->size() + queued_event_overhead;
        // A client that keeps up always gets its event; one that is behind already is dropped when the
        // server's budget is spent, as it is when its own queue is full.
        const bool behind = !queue_.empty();
        if (queued_bytes_ + cost > limits_.max_queued_bytes || (behind && !budget_->charge(cost))) {
            drop_for_not_reading();
            return;
        }
        if (!behind) budget_->charge_anyway(cost);
        queued_bytes_ += cost;
        queue_.push_back(QueuedEvent{std::move(event), cost});
        if (!writing_) write_next();
    }

    void write_next() {
        writing_ = true;
        ws_.async_write(asio::buffer(*queue_.front().event),
                        [self = this->shared_from_this()](error_code error, std::size_t) {
                            const std::size_t cost = self->queue_.front().cost;
                            self->queued_bytes_ -= cost;
                            self->budget_->refund(cost);
                            self->queue_.pop_front();
                            if (self->queued_bytes_ < self->limits_.max_queued_bytes / 2) self->room_timer_.cancel();
                            if (error) {
                                self->close_now();
                                return;
                            }
                            if (!self->queue_.empty()) return self->write_next();
                            self->writing_ = false;
                            if (self->close_when_sent_) self->close_now();
                        });
    }

    void close_now() {
        if (closed_) return;
        closed_ = true;
        registration_timer_.cancel();
        room_timer_.cancel();
        end_checks(false);
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    std::shared_ptr<SignalingHub> hub_;
    const ServerLimits limits_;
    std::unique_ptr<ConnectionTally::Ticket> admission_;
    std::shared_ptr<OutgoingBudget> budget_;
    Stream ws_;
    asio::steady_timer registration_timer_;
    asio::steady_timer room_timer_;   // waits for the queue to drain
    asio::steady_timer check_timer_;  // ends a wait for a sign of life
    asio::ip::udp::endpoint remote_;
    struct QueuedEvent {
        Event event;
        std::size_t cost = 0;  // the payload and its bookkeeping
    };
    std::deque<QueuedEvent> queue_;
    std::size_t queued_bytes_ = 0;  // the costs of the queued events
    std::vector<std::function<void(bool answered)>> checks_;
    bool close_when_sent_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool register_seen_ = false;
};

}  // namespace

std::shared_ptr<ServerConnection> ServerConnection::create(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                                           std::shared_ptr<SignalingHub> hub,
                                                           const ServerLimits& limits,
                                                           std::unique_ptr<ConnectionTally::Ticket> admission,
                                                           std::shared_ptr<OutgoingBudget> budget) {
    if (tls) {
        auto& context = *tls;
        return std::make_shared<Connection<SecureStream>>(std::move(tls), std::move(hub), limits, std::move(admission),
                                                          std::move(budget), std::move(socket), context);
    }
    return std::make_shared<Connection<PlainStream>>(nullptr, std::move(hub), limits, std::move(admission),
                                                     std::move(budget), std::move(socket));
}

}  // namespace brivel::signaling_server
