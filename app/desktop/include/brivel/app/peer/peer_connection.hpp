// Reaching another PC by its ID: the signaling exchange that yields the route (the other PC's candidates,
// the relay list and token), the connection, directly or through a relay, and the sign-in as the viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/app/signaling/signaling_app.hpp"
#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/outgoing_connection.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::app {

// What the signaling exchange yields for one session.
struct PeerRoute {
    // The other PC's addresses from its latest `PeerCandidates` for the session; empty when none came.
    std::vector<boost::asio::ip::udp::endpoint> candidates;
    std::string relays;
    transport::RelayToken token{};
};

// A session on which the sign-in has succeeded, with the endpoint that carries it.
struct PeerSession {
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    std::shared_ptr<transport::SessionTransport> transport;
};

// The limits of one attempt. Production code uses the defaults; tests shorten them.
struct PeerTimings {
    using Duration = std::chrono::steady_clock::duration;
    Duration session_opened = std::chrono::seconds(10);  // the whole wait for `SessionOpened`
    Duration route_event = std::chrono::seconds(20);     // per event while waiting for the route
    Duration transport = std::chrono::seconds(25);       // connecting, directly or through a relay
    std::chrono::milliseconds direct_limit{2000};        // the direct race inside it
    Duration sign_in = std::chrono::seconds(20);
    transport::OutgoingTimings outgoing;
};

inline constexpr std::string_view signaling_closed_text = "signaling connection closed";
inline constexpr std::string_view server_timed_out_text = "timed out waiting for the server";
inline constexpr std::string_view peer_offline_text = "The other PC is offline";
inline constexpr std::string_view wrong_pin_text = "Wrong secure PIN. Ask the admin for the current one";

// Reads the subscription (it sends nothing) until `RelayInfo` of `session`, keeping the newest
// `PeerCandidates` list of that session, `known_candidates` until one comes. Every handled event starts the
// per-event wait afresh. With `fail_on_server_error`, a `ServerError` other than "malformed message" ends the
// wait ("signaling error: {}").
boost::asio::awaitable<std::expected<PeerRoute, std::string>> await_peer_route(
    SignalingEvents& events, std::uint64_t session, bool fail_on_server_error,
    std::chrono::steady_clock::duration per_event = std::chrono::seconds(20),
    std::vector<boost::asio::ip::udp::endpoint> known_candidates = {});

// Reads the subscription as `await_peer_route` does, but only until the first `PeerCandidates` of `session`,
// whose list it returns. A subscriber that fell behind may have missed it: then the list is empty at once.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::udp::endpoint>, std::string>> await_peer_candidates(
    SignalingEvents& events, std::uint64_t session, bool fail_on_server_error,
    std::chrono::steady_clock::duration per_event = std::chrono::seconds(20));

// `Retry` with "{prefix}: {text}".
transfer::TransferFailure prefixed_durezud_error(std::string_view prefix, std::string_view text);

// Reaches the PC with ID `target` and signs in with `number` (byte for byte). On failure nothing of the
// attempt is kept; the failure says whether a later try makes sense (`Retry`) or not (`Fail`).
boost::asio::awaitable<std::expected<PeerSession, transfer::TransferFailure>> durezud_to_peer(
    AppState& state, const SignalingApp& app, std::string_view number, std::uint64_t target,
    const PeerTimings& timings = {});

}  // namespace brivel::app
