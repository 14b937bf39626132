/*
 * Connects this PC to another one for a transfer in three stages. Through the signaling server it
 * asks for a session with the target, sends its gathered candidates and waits for the peer's
 * candidates and relay information. It then opens a transport session within a time limit, and
 * finally signs in as viewer with the number within another. A failure in any stage becomes a
 * TransferFailure, marked Retry or Fail, with readable text. Waits for server events use
 * deadlines, ignore malformed-message errors and cope with falling behind the event broadcast; the
 * signaling stage holds the client's exchange lock throughout.
 */
#include "brivel/app/peer/peer_connection.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_events.hpp"
#include "brivel/security/backoff.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "brivel/transport/candidates.hpp"
#include "brivel/transport/sign_in.hpp"
#include "brivel/transport/stun.hpp"

namespace brivel::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using signaling::SignalingEvent;
using transfer::FailureKind;
using transfer::TransferFailure;

namespace {

using Clock = std::chrono::steady_clock;

bool is_malformed_message(const signaling::ServerError& error) {
    // A server error with exactly this text is skipped by the waits instead of ending them.
    return error.message == signaling::malformed_message_text;
}

// The next event of an exchange with the server: the error text when the deadline passes first or the
// subscription is closed; nothing when this subscriber fell behind (what it waits for may still come).
asio::awaitable<std::expected<std::optional<SignalingEvent>, std::string>> next_exchange_event(
    SignalingEvents& events, Clock::time_point deadline) {
    auto next = co_await next_signaling_event(events, deadline);
    if (!next) co_return std::unexpected(std::string(server_timed_out_text));
    if (*next) co_return std::move(**next);
    // Any broadcast error other than Closed counts as falling behind.
    if (next->error().kind == async::BroadcastError::Kind::Closed) {
        co_return std::unexpected(std::string(signaling_closed_text));
    }
    co_return std::nullopt;
}

// Waits for `SessionOpened` of `target`, all within one deadline; the session number or the error text.
asio::awaitable<std::expected<std::uint64_t, std::string>> await_session_opened(SignalingEvents& events,
                                                                                std::uint64_t target,
                                                                                Clock::time_point deadline) {
    // The deadline is fixed for the whole loop, so unrelated events do not extend this wait.
    for (;;) {
        auto next = co_await next_exchange_event(events, deadline);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) continue;
        const SignalingEvent& event = **next;
        // A SessionOpened for a different target is skipped.
        if (const auto* opened = std::get_if<signaling::SessionOpened>(&event); opened && opened->target == target) {
            co_return opened->session;
        }
        // Any other server error ends the wait, even one not caused by this request.
        if (const auto* error = std::get_if<signaling::ServerError>(&event); error && !is_malformed_message(*error)) {
            co_return std::unexpected(error->message);
        }
    }
}

// The signaling part of an attempt, under the client's exchange lock: the session with the target, this
// PC's candidates sent, and the route that comes back.
asio::awaitable<std::expected<PeerRoute, std::string>> exchange_route(
    SignalingClient& client, std::uint64_t target, const std::vector<asio::ip::udp::endpoint>& own_candidates,
    const PeerTimings& timings) {
    // The lock is held until this coroutine returns, and the subscription is made before the
    // request is sent, so a quick reply cannot be missed.
    auto exchange = co_await client.exchange().lock();
    auto events = subscribe(client);

    const signaling::SignalingRequest ask = signaling::DurezudTo{target};
    auto asked = co_await signaling_send(client, ask);
    if (!asked) co_return std::unexpected(asked.error().display());

    // The deadline counts from after the request was sent.
    auto session = co_await await_session_opened(events, target, Clock::now() + timings.session_opened);
    if (!session) co_return std::unexpected(std::move(session.error()));

    const signaling::SignalingRequest offer = signaling::Candidates{*session, own_candidates};
    auto offered = co_await signaling_send(client, offer);
    if (!offered) co_return std::unexpected(offered.error().display());

    // Server errors end this wait, and each later event must arrive within route_event of the one
    // before.
    co_return co_await await_peer_route(events, *session, true, timings.route_event);
}

TransferFailure exchange_failure(std::string_view text) {
    // Text containing the offline marker is retried with peer_offline_text; anything else is
    // retried with a prefixed message.
    if (text.find(signaling::offline_marker_text) != std::string_view::npos) {
        return {FailureKind::Retry, std::string(peer_offline_text)};
    }
    return prefixed_durezud_error("could not reach the other PC", text);
}

TransferFailure sign_in_failure(const transport::TransportError& error) {
    if (const auto* refused = error.get_if<transport::TransportError::AuthFailed>()) {
        // Lockout texts are retried; a wrong password fails with wrong_pin_text; other refusals
        // fail with the peer's text; non-auth errors are retried.
        if (security::is_lockout_text(refused->text)) return {FailureKind::Retry, refused->text};
        if (refused->text == transport::wrong_password_text) return {FailureKind::Fail, std::string(wrong_pin_text)};
        return {FailureKind::Fail, refused->text};
    }
    return prefixed_durezud_error("connection lost", error.display());
}

using SessionResult = std::expected<std::shared_ptr<transport::SessionTransport>, transport::TransportError>;
using SignInResult = std::expected<void, transport::TransportError>;

asio::awaitable<SessionResult> connect_within(std::shared_ptr<transport::QuicEndpoint> endpoint, const PeerRoute& route,
                                              const PeerTimings& timings, bool& timed_out) {
    // The timer starts now with the transport limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, timings.transport);
    // The attempt is made before the co_await: its relay information is an aggregate (docs/coroutines.md).
    auto connecting = transport::durezud_outgoing(std::move(endpoint), route.candidates,
                                                  transport::RelayInformation{route.relays, route.token},
                                                  timings.direct_limit, timings.outgoing);
    // The || operator finishes with whichever completes first and cancels the other; index 0 holds
    // the session result and index 1 the timer.
    auto first = co_await (std::move(connecting) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        timed_out = true;
        // On timeout the error is only a placeholder; the caller checks timed_out first.
        co_return std::unexpected(transport::TransportError::DurezudFailed{});
    }
    co_return std::move(std::get<0>(first));
}

asio::awaitable<std::optional<SignInResult>> sign_in_within(transport::SessionTransport& session,
                                                            std::string_view number, const PeerTimings& timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timings.sign_in);
    auto first = co_await (transport::sign_in_as_viewer(session, number) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // nullopt means the sign-in limit passed before an answer.
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// The loop behind `await_peer_route` and `await_peer_candidates`: reads until `RelayInfo` of the session, or
// also until its first `PeerCandidates` with `until_candidates`, when falling behind ends the wait too.
asio::awaitable<std::expected<PeerRoute, std::string>> read_route_events(SignalingEvents& events, std::uint64_t session,
                                                                         bool fail_on_server_error,
                                                                         Clock::duration per_event, PeerRoute route,
                                                                         bool until_candidates) {
    // The deadline is reset after each received event, so per_event limits the gap between events,
    // not the whole wait.
    auto deadline = Clock::now() + per_event;
    for (;;) {
        auto next = co_await next_exchange_event(events, deadline);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) {
            // When the wait is for candidates, falling behind returns the route as it stands,
            // possibly still without candidates.
            if (until_candidates) co_return std::move(route);
            continue;  // fell behind: keeps its deadline
        }
        deadline = Clock::now() + per_event;
        SignalingEvent& event = **next;
        if (auto* offered = std::get_if<signaling::PeerCandidates>(&event); offered && offered->session == session) {
            // Candidates replace any known ones; without until_candidates the loop keeps waiting
            // for RelayInfo.
            route.candidates = std::move(offered->candidates);
            if (until_candidates) co_return std::move(route);
        } else if (auto* relay = std::get_if<signaling::RelayInfo>(&event); relay && relay->session == session) {
            route.relays = std::move(relay->relays);
            // RelayInfo for the session ends the wait in both modes.
            route.token = relay->token;
            co_return std::move(route);
        } else if (const auto* error = std::get_if<signaling::ServerError>(&event)) {
            // When fail_on_server_error is false, every server error is skipped.
            if (fail_on_server_error && !is_malformed_message(*error)) {
                co_return std::unexpected(fmt::format("signaling error: {}", error->message));
            }
        }
    }
}

}  // namespace

TransferFailure prefixed_durezud_error(std::string_view prefix, std::string_view text) {
    // Failures built here are always marked Retry.
    return {FailureKind::Retry, fmt::format("{}: {}", prefix, text)};
}

asio::awaitable<std::expected<PeerRoute, std::string>> await_peer_route(
    SignalingEvents& events, std::uint64_t session, bool fail_on_server_error, Clock::duration per_event,
    std::vector<asio::ip::udp::endpoint> known_candidates) {
    // The known candidates stay in the route unless a PeerCandidates for the session replaces
    // them.
    PeerRoute known{std::move(known_candidates), {}, {}};
    co_return co_await read_route_events(events, session, fail_on_server_error, per_event, std::move(known), false);
}

asio::awaitable<std::expected<std::vector<asio::ip::udp::endpoint>, std::string>> await_peer_candidates(
    SignalingEvents& events, std::uint64_t session, bool fail_on_server_error, Clock::duration per_event) {
    PeerRoute nothing_yet;
    auto ended =
        co_await read_route_events(events, session, fail_on_server_error, per_event, std::move(nothing_yet), true);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    // Only the candidates are returned; any relay information read is dropped.
    co_return std::move(ended->candidates);
}

asio::awaitable<std::expected<PeerSession, TransferFailure>> durezud_to_peer(AppState& state, const SignalingApp& app,
                                                                             std::string_view number,
                                                                             std::uint64_t target,
                                                                             const PeerTimings& timings) {
    auto client = co_await ensure_signaling(state, app);
    if (!client)
        co_return std::unexpected(prefixed_durezud_error("no connection to the server", client.error().full_text()));

    // STUN servers are taken from the environment.
    auto gathered = co_await transport::gather_candidates(transport::stun_servers_from_env());
    if (!gathered) co_return std::unexpected(prefixed_durezud_error("network unavailable", gathered.error().display()));

    auto route = co_await exchange_route(**client, target, gathered->candidates, timings);
    if (!route) co_return std::unexpected(exchange_failure(route.error()));

    bool transport_timed_out = false;
    auto session = co_await connect_within(gathered->endpoint, *route, timings, transport_timed_out);
    // Timeout is checked first, because the session then holds only the placeholder error.
    if (transport_timed_out) {
        co_return std::unexpected(TransferFailure{FailureKind::Retry, "could not connect to the other PC"});
    }
    if (!session) {
        co_return std::unexpected(
            prefixed_durezud_error("could not connect to the other PC", session.error().display()));
    }

    // The session is unwrapped twice: once from the expected and once from its shared pointer.
    auto signed_in = co_await sign_in_within(**session, number, timings);
    // nullopt means no answer within the sign-in limit, which is retried.
    if (!signed_in) co_return std::unexpected(TransferFailure{FailureKind::Retry, "the other PC did not answer"});
    if (!*signed_in) co_return std::unexpected(sign_in_failure(signed_in->error()));

    // The endpoint used for gathering travels with the session into the result.
    co_return PeerSession{std::move(gathered->endpoint), std::move(*session)};
}

}  // namespace brivel::app
