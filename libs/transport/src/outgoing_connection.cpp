#include "brivel/transport/outgoing_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/transport/relay_endpoint.hpp"
#include "log_targets.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Connected = std::expected<std::shared_ptr<QuicConnection>, TransportError>;

// A connection attempt that has not won yet; dropping it closes the connection.
class PendingConnection {
public:
    PendingConnection() = default;
    explicit PendingConnection(std::shared_ptr<QuicConnection> connection) : connection_(std::move(connection)) {}
    PendingConnection(PendingConnection&&) = default;
    PendingConnection& operator=(PendingConnection&& other) noexcept {
        abandon();
        connection_ = std::move(other.connection_);
        return *this;
    }
    ~PendingConnection() { abandon(); }

    const std::shared_ptr<QuicConnection>& get() const { return connection_; }
    std::shared_ptr<QuicConnection> take() { return std::move(connection_); }

private:
    void abandon() {
        if (connection_) connection_->close(0, "");
        connection_.reset();
    }
    std::shared_ptr<QuicConnection> connection_;
};

// Whether the caller has cancelled this call (its own time limit ran out); then nothing more is tried or logged.
asio::awaitable<bool> cancelled_by_caller() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Each finished handshake reports its candidate's index and, when it failed, why (empty when it succeeded).
// The handshakes run as tasks of their own, possibly on other threads of the run time.
using HandshakeResults =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, std::string)>;

// What became of one direct attempt, for the line that explains a failed race.
struct DirectOutcome {
    udp::endpoint candidate;
    std::string result;
};

// One DEBUG line naming the candidates that were tried and what came back from each: the record that tells a
// path that never answered (a translator in the way) from one that answered and refused. A hostile list of
// candidates that cannot start is summed up after the first few.
void log_failed_race(const std::vector<DirectOutcome>& outcomes, std::size_t candidates) {
    constexpr std::size_t listed = 2 * max_direct_attempts;
    std::string attempts;
    for (std::size_t i = 0; i < outcomes.size() && i < listed; ++i) {
        if (!attempts.empty()) attempts += "; ";
        attempts += fmt::format("{}: {}", fmt::streamed(outcomes[i].candidate), outcomes[i].result);
    }
    if (outcomes.size() > listed) attempts += fmt::format("; {} more not started", outcomes.size() - listed);
    if (candidates > outcomes.size()) attempts += fmt::format("; {} more not tried", candidates - outcomes.size());
    log::debug(connect_log_target, "no direct attempt succeeded", {log::text("attempts", attempts)});
}

// Races the handshakes of direct attempts to the candidates, at most `max_direct_attempts` of them. The winner
// is the first to complete, the earliest candidate among those that completed together; nothing when every
// attempt failed or the limit passed.
asio::awaitable<std::shared_ptr<QuicConnection>> race_direct(QuicEndpoint& endpoint,
                                                             const std::vector<udp::endpoint>& candidates,
                                                             std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<PendingConnection> attempts;
    std::vector<DirectOutcome> outcomes;
    std::size_t started = 0;
    for (const auto& candidate : candidates) {
        // A long list from the signaling server must not turn this PC into a sender of handshakes to strangers.
        if (started == max_direct_attempts) break;
        auto connection = co_await endpoint.connect(candidate);
        if (!connection) {  // refused at once: skipped
            outcomes.push_back({candidate, "not started: " + connection.error().display()});
            attempts.emplace_back();
            continue;
        }
        outcomes.push_back({candidate, fmt::format("no answer within {} ms", limit.count())});
        attempts.emplace_back(std::move(*connection));
        ++started;
    }
    if (started == 0) {
        if (!outcomes.empty()) log_failed_race(outcomes, candidates.size());
        co_return nullptr;
    }

    // Each handshake reports its index, whether it succeeded and, when not, why.
    auto results = std::make_shared<HandshakeResults>(executor, attempts.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (!attempts[i].get()) continue;
        asio::co_spawn(
            executor,
            [connection = attempts[i].get(), results, i]() -> asio::awaitable<void> {
                auto done = co_await connection->handshake();
                results->try_send(boost::system::error_code{}, i,
                                  done ? std::string{} : "handshake failed: " + done.error().display());
            },
            asio::detached);
    }

    asio::steady_timer deadline(executor, limit);
    std::size_t finished = 0;
    while (finished < started) {
        auto next = co_await (results->async_receive(use_tuple) || deadline.async_wait(use_tuple));
        if (next.index() == 1) break;
        auto [error, index, failure] = std::get<0>(next);
        ++finished;
        if (!failure.empty()) {
            outcomes[index].result = std::move(failure);
            continue;
        }
        // Handshakes that completed together with this one: the earliest candidate wins.
        auto winner = index;
        while (results->try_receive([&](boost::system::error_code, std::size_t other, std::string other_failure) {
            ++finished;
            if (other_failure.empty()) winner = std::min(winner, other);
        })) {
        }
        co_return attempts[winner].take();
    }
    log_failed_race(outcomes, candidates.size());
    co_return nullptr;
}

// One relay entry: join, connect to the bridge, complete the handshake.
asio::awaitable<Connected> try_relay(QuicEndpoint& endpoint, const RelayEndpoint& relay, const RelayToken& token,
                                     const RelayTimings& timings, PendingConnection& attempt) {
    auto bridge = co_await join_relay(relay, token, std::nullopt, timings);
    if (!bridge) co_return std::unexpected(std::move(bridge.error()));
    auto connection = co_await endpoint.connect(*bridge);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    attempt = PendingConnection(*connection);
    auto done = co_await attempt.get()->handshake();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return attempt.take();
}

asio::awaitable<Connected> relay_fallback(QuicEndpoint& endpoint, const RelayInformation& relay_information,
                                          const OutgoingTimings& timings) {
    log::info(connect_log_target, "direct P2P failed, falling back to relay",
              {log::text("relay_addr", relay_information.relays)});
    std::optional<TransportError> last_error;
    for (const auto& relay : parse_relay_list(relay_information.relays)) {
        auto limit = relay.kind == RelayEndpoint::Kind::Udp ? timings.udp_relay_limit : timings.tcp_relay_limit;
        asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
        PendingConnection attempt;
        auto outcome = co_await (try_relay(endpoint, relay, relay_information.token, timings.relay, attempt) ||
                                 deadline.async_wait(use_tuple));
        if (co_await cancelled_by_caller()) co_return std::unexpected(TransportError::DurezudFailed{});
        Connected connected = outcome.index() == 0 ? std::move(std::get<0>(outcome))
                                                   : std::unexpected(TransportError(TransportError::DurezudFailed{}));
        if (connected) co_return connected;
        log::warn(connect_log_target, "relay path failed",
                  {log::shown("relay", relay.debug()), log::shown("error", connected.error())});
        last_error = std::move(connected.error());
    }
    co_return std::unexpected(last_error.value_or(TransportError::DurezudFailed{}));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<SessionTransport>, TransportError>> durezud_outgoing(
    std::shared_ptr<QuicEndpoint> endpoint, std::vector<udp::endpoint> candidates,
    std::optional<RelayInformation> relay_information, std::chrono::milliseconds direct_limit,
    OutgoingTimings timings) {
    // This endpoint only opens connections: Initials that reach it from anywhere get no connection.
    endpoint->stop_accepting();
    auto connection = co_await race_direct(*endpoint, candidates, direct_limit);
    if (co_await cancelled_by_caller()) co_return std::unexpected(TransportError::DurezudFailed{});
    if (connection) {
        log::info(connect_log_target, "connected directly (P2P)",
                  {log::shown("addr", fmt::streamed(connection->remote_address()))});
    } else {
        if (!relay_information) co_return std::unexpected(TransportError::DurezudFailed{});
        auto relayed = co_await relay_fallback(*endpoint, *relay_information, timings);
        if (!relayed) co_return std::unexpected(std::move(relayed.error()));
        connection = std::move(*relayed);
    }

    auto stream = co_await connection->open_bidi_stream();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_shared<SessionTransport>(connection, std::move(stream->send), std::move(stream->recv));
}

}  // namespace brivel::transport
