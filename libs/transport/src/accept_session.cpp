#include "brivel/transport/accept_session.hpp"

#include <list>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "transport::durezud";
constexpr std::string_view abandoned_message = "a connection attempt was abandoned";
constexpr std::string_view accepted_message = "accepted incoming connection";

using SessionResult = std::expected<std::shared_ptr<SessionTransport>, TransportError>;
// What the waiting loop hears: a new incoming connection (nullptr: the endpoint accepts no more), or the
// outcome of one pending attempt.
using Event = std::variant<std::shared_ptr<QuicConnection>, SessionResult>;
using Events = asio::experimental::channel<void(boost::system::error_code, Event)>;
// Room for every event of one wait; the loop takes them as they come.
constexpr std::size_t event_capacity = 1024;

// One pending attempt: the handshake, then the first stream the other PC opens. (The wait logs the one that
// wins, so that an attempt finishing just after the winner leaves no trace.)
asio::awaitable<SessionResult> complete_attempt(std::shared_ptr<QuicConnection> connection) {
    if (auto done = co_await connection->handshake(); !done) co_return std::unexpected(std::move(done.error()));
    auto streams = co_await connection->accept_bidi_stream();
    if (!streams) co_return std::unexpected(std::move(streams.error()));
    co_return std::make_shared<SessionTransport>(connection, std::move(streams->send), std::move(streams->recv));
}

// The tasks of one wait run on one strand with the wait itself, so that stopping them is safe; each keeps its
// own cancellation signal alive for as long as it runs.
struct Task {
    asio::cancellation_signal signal;
};

asio::awaitable<void> attempt_task(std::shared_ptr<QuicConnection> connection, std::shared_ptr<Events> events,
                                   std::shared_ptr<Task>) {
    try {
        auto result = co_await complete_attempt(std::move(connection));
        events->try_send(boost::system::error_code{}, Event(std::move(result)));
    } catch (const boost::system::system_error&) {
        // Given up: the connection is dropped with the task.
    }
}

asio::awaitable<void> accept_task(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<Events> events,
                                  std::shared_ptr<Task>) {
    try {
        for (;;) {
            auto connection = co_await endpoint->accept();
            const bool ended = connection == nullptr;
            events->try_send(boost::system::error_code{}, Event(std::move(connection)));
            if (ended) co_return;
        }
    } catch (const boost::system::system_error&) {
        // The wait is over.
    }
}

class PendingWait {
public:
    explicit PendingWait(asio::strand<asio::any_io_executor> strand)
        : strand_(std::move(strand)), events_(std::make_shared<Events>(strand_, event_capacity)) {}
    ~PendingWait() {
        for (const auto& task : tasks_) task->signal.emit(asio::cancellation_type::terminal);
    }

    const std::shared_ptr<Events>& events() const { return events_; }

    template <typename Body>
    void spawn(Body body) {
        auto task = std::make_shared<Task>();
        tasks_.push_back(task);
        asio::co_spawn(strand_, body(task), asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Events> events_;
    std::list<std::shared_ptr<Task>> tasks_;
};

asio::awaitable<SessionResult> wait_for_session(std::shared_ptr<QuicEndpoint> endpoint, std::chrono::milliseconds limit,
                                               asio::strand<asio::any_io_executor> strand) {
    asio::steady_timer deadline(strand, limit);
    PendingWait pending(strand);
    const auto events = pending.events();
    pending.spawn([&](std::shared_ptr<Task> task) { return accept_task(endpoint, events, std::move(task)); });

    for (;;) {
        auto outcome = co_await (events->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) co_return std::unexpected(TransportError::DurezudFailed{});
        auto [error, event] = std::move(std::get<0>(outcome));
        if (error) co_return std::unexpected(TransportError::Closed{});
        if (auto* incoming = std::get_if<std::shared_ptr<QuicConnection>>(&event)) {
            if (*incoming == nullptr) co_return std::unexpected(TransportError::Closed{});
            pending.spawn([&, connection = std::move(*incoming)](std::shared_ptr<Task> task) {
                return attempt_task(connection, events, std::move(task));
            });
            continue;
        }
        auto& result = std::get<SessionResult>(event);
        if (result) {
            log::info(log_target, accepted_message,
                      {log::shown("addr", fmt::streamed((*result)->connection().remote_address()))});
            co_return std::move(*result);
        }
        log::debug(log_target, abandoned_message, {log::shown("error", result.error())});
    }
}

}  // namespace

asio::awaitable<SessionResult> accept_session(std::shared_ptr<QuicEndpoint> endpoint, std::chrono::milliseconds limit) {
    // The wait and its pending attempts share a strand of their own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_for_session(std::move(endpoint), limit, strand),
                                      asio::use_awaitable);
}

}  // namespace brivel::transport
