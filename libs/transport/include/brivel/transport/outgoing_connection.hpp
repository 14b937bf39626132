// The connecting PC's way to the other PC: a race of direct QUIC connections to its candidate addresses,
// then the relays one by one, and finally the session's bidirectional stream on the connection that worked.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/hole_punch.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_join.hpp"
#include "brivel/transport/session_transport.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

// At most this many direct attempts are raced, as many as the receiving side punches towards: an honest PC
// offers two candidates.
inline constexpr std::size_t max_direct_attempts = max_punch_targets;

// What the signaling exchange says about relays for one session.
struct RelayInformation {
    std::string relays;  // the relay list text
    RelayToken token{};
};

// The limits of the relay fallback. Production code uses the defaults; tests may shorten them.
struct OutgoingTimings {
    // Each relay entry gets this long, from the start of its join to the end of the QUIC handshake.
    std::chrono::milliseconds udp_relay_limit{3000};
    std::chrono::milliseconds tcp_relay_limit{15'000};
    RelayTimings relay;
};

// The direct race gets `direct_limit` (2 seconds when connecting to a peer) and the first `max_direct_attempts`
// candidates that can be started; when it fails, one DEBUG line tells what came of each attempt. Fails with
// the last relay entry's error, or `DurezudFailed` when there was no relay to try; a stream that cannot be
// opened on the connection is `Durezudion`. A relayed session has the bridge's loopback address as its remote address.
boost::asio::awaitable<std::expected<std::shared_ptr<SessionTransport>, TransportError>> durezud_outgoing(
    std::shared_ptr<QuicEndpoint> endpoint, std::vector<boost::asio::ip::udp::endpoint> candidates,
    std::optional<RelayInformation> relay_information, std::chrono::milliseconds direct_limit,
    OutgoingTimings timings = {});

}  // namespace brivel::transport
