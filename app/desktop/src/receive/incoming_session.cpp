#include "brivel/app/receive/incoming_session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/receive/incoming_sign_in_policy.hpp"
#include "brivel/async/log_panics.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/transport/accept_session.hpp"
#include "brivel/transport/candidates.hpp"
#include "brivel/transport/hole_punch.hpp"
#include "brivel/transport/relay_endpoint.hpp"
#include "brivel/transport/relay_join.hpp"
#include "brivel/transport/sign_in.hpp"
#include "brivel/transport/stun.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transport::SessionTransport;

// Where relayed data goes before the endpoint has sent anything through a bridge: the endpoint's own
// address, on 127.0.0.1 when it listens on every address.
asio::ip::udp::endpoint relay_delivery_address(const transport::QuicEndpoint& endpoint) {
    auto address = endpoint.local_address();
    if (address.address().is_unspecified()) address.address(asio::ip::address_v4::loopback());
    return address;
}

// Joins every relay of the list in the background; none of the joins is awaited.
void join_relays(const asio::any_io_executor& executor, const PeerRoute& route,
                 const transport::QuicEndpoint& endpoint) {
    const auto local_peer = relay_delivery_address(endpoint);
    for (const auto& relay : transport::parse_relay_list(route.relays)) {
        async::spawn_logged(executor, transport::relay_join_task(relay, route.token, local_peer));
    }
}

using SignInResult = std::expected<void, transport::TransportError>;

// The host's side of the sign-in within `limit`; nothing when the limit passed first.
asio::awaitable<std::optional<SignInResult>> sign_in_within(SessionTransport& session, std::string_view password,
                                                            std::span<const std::uint8_t> certificate,
                                                            std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto signing = transport::sign_in_as_host(session, password, certificate);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(signing) || std::move(waiting));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// Answers the offer, waits for the sender's candidates (the server hands them over on the answer) and starts
// punching towards them, and only then sends this PC's candidates and waits for the route. So our translator
// has seen our first datagram before the sender can even learn where to send its first packet: a translator
// that sees the sender's packet first keeps an entry for it that gives our punches another public port, and
// the direct route fails. A subscriber that fell behind missed the candidates and punches once the route is
// known, as it does when the route brings other candidates.
asio::awaitable<std::expected<PeerRoute, ReceiveError>> answer_and_learn_route(
    AppHandle& app, SignalingClient& client, std::uint64_t session, const transport::GatheredCandidates& own) {
    auto events = subscribe(client);
    const signaling::SignalingRequest answer = signaling::OfferAnswer{session, true};
    auto answered = co_await signaling_send(client, answer);
    if (!answered) co_return std::unexpected(std::move(answered.error()));

    auto punched = co_await await_peer_candidates(events, session, false, app.receive.route_event);
    if (!punched) co_return std::unexpected(ReceiveError::message(punched.error()));
    transport::start_hole_punching(*own.endpoint, *punched);

    const signaling::SignalingRequest candidates = signaling::Candidates{session, own.candidates};
    auto offered = co_await signaling_send(client, candidates);
    if (!offered) co_return std::unexpected(std::move(offered.error()));

    auto route = co_await await_peer_route(events, session, false, app.receive.route_event, *punched);
    if (!route) co_return std::unexpected(ReceiveError::message(route.error()));
    if (route->candidates != *punched) transport::start_hole_punching(*own.endpoint, route->candidates);
    co_return std::move(*route);
}

// The answer and the route within the whole limit for them: a sender that never sends its candidates (one that
// crashed, or one that only wants to hold this PC's slots) is given up on even while other events keep coming.
asio::awaitable<std::expected<PeerRoute, ReceiveError>> learn_route_within(AppHandle& app, SignalingClient& client,
                                                                           std::uint64_t session,
                                                                           const transport::GatheredCandidates& own) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app.receive.route_whole);
    auto learning = answer_and_learn_route(app, client, session, own);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(learning) || std::move(waiting));
    if (first.index() == 1) co_return std::unexpected(ReceiveError::message(server_timed_out_text));
    co_return std::move(std::get<0>(first));
}

// The sign-in policy, then the sign-in itself; the accounting of the attempt follows its outcome.
asio::awaitable<std::expected<void, ReceiveError>> sign_in_sender(AppHandle& app, SessionTransport& session,
                                                                  std::uint64_t from,
                                                                  std::span<const std::uint8_t> certificate) {
    auto password = security::load_or_create_permanent_password(app.state.secrets);
    if (!password) co_return std::unexpected(std::move(password.error()));

    auto admitted = admit_incoming_sign_in(app.state, from);
    if (!admitted) {
        const std::string reason = admitted.error().display();
        co_await transport::refuse_sign_in(session, reason);
        co_return std::unexpected(std::move(admitted.error()));
    }

    auto signed_in = co_await sign_in_within(session, *password, certificate, app.receive.sign_in);
    if (!signed_in) co_return std::unexpected(ReceiveError::message(sender_sign_in_unfinished_text));
    if (!*signed_in) co_return std::unexpected(std::move(signed_in->error()));

    settle_incoming_sign_in(app.state, from, *admitted);
    co_return std::expected<void, ReceiveError>{};
}

}  // namespace

asio::awaitable<std::expected<PeerSession, ReceiveError>> accept_signed_in_session(AppHandle& app,
                                                                                   SignalingClient& client,
                                                                                   std::uint64_t session,
                                                                                   std::uint64_t from) {
    auto gathered = co_await transport::gather_candidates(transport::stun_servers_from_env());
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));

    auto route = co_await learn_route_within(app, client, session, *gathered);
    if (!route) co_return std::unexpected(std::move(route.error()));

    const auto executor = co_await asio::this_coro::executor;
    join_relays(executor, *route, *gathered->endpoint);

    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(app.receive.accept);
    auto accepted = co_await transport::accept_session(gathered->endpoint, limit);
    if (!accepted) {
        co_return std::unexpected(ReceiveError::message(waiting_for_sender_text, std::move(accepted.error())));
    }

    auto signed_in = co_await sign_in_sender(app, **accepted, from, gathered->certificate_der);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    co_return PeerSession{std::move(gathered->endpoint), std::move(*accepted)};
}

}  // namespace brivel::app
