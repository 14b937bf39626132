// Accepting an incoming session on the receiving PC: every connection that reaches the endpoint becomes a
// pending attempt, and the first one that completes its handshake and on which the other PC opens a stream
// wins. Failed attempts are logged and the wait goes on.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

// The limit the receive task gives `accept_session`.
inline constexpr std::chrono::seconds incoming_session_time_limit{20};

// The session of the first incoming connection that completes its handshake and opens a bidirectional stream
// (seen when its first data arrives). `Closed` when the endpoint accepts no more connections, `DurezudFailed`
// when `limit` passes first. Every other pending attempt is dropped when this returns; once a session is chosen
// the endpoint accepts no more connections. At most a few attempts are pending at once: the oldest is given
// up for a new one.
boost::asio::awaitable<std::expected<std::shared_ptr<SessionTransport>, TransportError>> accept_session(
    std::shared_ptr<QuicEndpoint> endpoint, std::chrono::milliseconds limit);

}  // namespace brivel::transport
