#include "brivel/transport/accept_session.hpp"

#include <cstdint>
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

#include "brivel/async/run_on.hpp"
#include "brivel/log/log.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "transport::durezud";
constexpr std::string_view abandoned_message = "a connection attempt was abandoned";
constexpr std::string_view accepted_message = "accepted incoming connection";

using SessionResult = std::expected<std::shared_ptr<SessionTransport>, TransportError>;
// The outcome of one pending attempt, with the number that the wait gave it.
struct AttemptOutcome {
    std::uint64_t attempt = 0;
    SessionResult result;
};
// What the waiting loop hears: a new incoming connection (nullptr: the endpoint accepts no more), or the
// outcome of one pending attempt.
using Event = std::variant<std::shared_ptr<QuicConnection>, AttemptOutcome>;
using Events = asio::experimental::channel<void(boost::system::error_code, Event)>;
// Senders wait for room rather than drop an event, so this only smooths bursts.
constexpr std::size_t event_capacity = 16;
// Pending attempts at once. A connection that completed its handshake but opens no stream stays pending until
// the limit; beyond this many, the oldest attempt is given up for the new one, so that a flood of silent
// connections holds a bounded number and an honest sender, which opens its stream right after its handshake,
// still gets through.
constexpr std::size_t max_pending_attempts = 16;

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

asio::awaitable<void> attempt_task(std::shared_ptr<QuicConnection> connection, std::uint64_t number,
                                   std::shared_ptr<Events> events) {
    try {
        auto result = co_await complete_attempt(std::move(connection));
        // Named: a braced temporary inside a co_await expression is not safe with g++ 12 (docs/coroutines.md).
        Event outcome(AttemptOutcome{number, std::move(result)});
        co_await events->async_send(boost::system::error_code{}, std::move(outcome), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Given up: the connection is dropped with the task.
    }
}

asio::awaitable<void> accept_task(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<Events> events) {
    try {
        for (;;) {
            auto connection = co_await endpoint->accept();
            const bool ended = connection == nullptr;
            auto reporting =
                events->async_send(boost::system::error_code{}, Event(std::move(connection)), asio::use_awaitable);
            co_await std::move(reporting);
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
        if (acceptor_) acceptor_->signal.emit(asio::cancellation_type::terminal);
        for (const auto& attempt : attempts_) attempt.task->signal.emit(asio::cancellation_type::terminal);
    }

    const std::shared_ptr<Events>& events() const { return events_; }

    void start_accepting(std::shared_ptr<QuicEndpoint> endpoint) {
        acceptor_ = spawn(accept_task(std::move(endpoint), events_));
    }

    // A new pending attempt; the oldest one is given up when there are too many.
    void add_attempt(std::shared_ptr<QuicConnection> connection) {
        if (attempts_.size() >= max_pending_attempts) {
            attempts_.front().task->signal.emit(asio::cancellation_type::terminal);
            attempts_.pop_front();
        }
        const std::uint64_t number = ++last_attempt_;
        auto task = spawn(attempt_task(std::move(connection), number, events_));
        attempts_.push_back({number, std::move(task)});
    }

    // The attempt has reported its outcome: it is no longer pending.
    void attempt_ended(std::uint64_t number) {
        std::erase_if(attempts_, [number](const Attempt& attempt) { return attempt.number == number; });
    }

private:
    struct Attempt {
        std::uint64_t number;
        std::shared_ptr<Task> task;
    };

    // Starts `body` on the strand under a cancellation signal of its own, which the task keeps alive.
    std::shared_ptr<Task> spawn(asio::awaitable<void> body) {
        auto task = std::make_shared<Task>();
        auto keep_alive = [](asio::awaitable<void> inner, std::shared_ptr<Task>) -> asio::awaitable<void> {
            co_await std::move(inner);
        };
        asio::co_spawn(strand_, keep_alive(std::move(body), task),
                       asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
        return task;
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Events> events_;
    std::shared_ptr<Task> acceptor_;
    std::list<Attempt> attempts_;
    std::uint64_t last_attempt_ = 0;
};

asio::awaitable<SessionResult> wait_for_session(std::shared_ptr<QuicEndpoint> endpoint, std::chrono::milliseconds limit,
                                                asio::strand<asio::any_io_executor> strand) {
    asio::steady_timer deadline(strand, limit);
    PendingWait pending(strand);
    const auto events = pending.events();
    pending.start_accepting(endpoint);

    for (;;) {
        auto outcome = co_await (events->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) co_return std::unexpected(TransportError::DurezudFailed{});
        auto [error, event] = std::move(std::get<0>(outcome));
        if (error) co_return std::unexpected(TransportError::Closed{});
        if (auto* incoming = std::get_if<std::shared_ptr<QuicConnection>>(&event)) {
            if (*incoming == nullptr) co_return std::unexpected(TransportError::Closed{});
            pending.add_attempt(std::move(*incoming));
            continue;
        }
        auto& [attempt, result] = std::get<AttemptOutcome>(event);
        pending.attempt_ended(attempt);
        if (result) {
            // The session is chosen: the endpoint takes no more connections, and those that it holds without
            // anyone having taken them are closed (the other pending attempts go when this returns).
            endpoint->stop_accepting();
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
    co_return co_await async::run_on(strand, wait_for_session(std::move(endpoint), limit, strand));
}

}  // namespace brivel::transport
