// Joining a relay: a local UDP socket on 127.0.0.1 (the bridge) plus a background task that moves datagrams
// between it and the relay. The QUIC endpoint talks to the bridge's address as if it were the other PC.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_endpoint.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

// The time rules of relay joins and bridges. Production code uses the defaults; tests may shorten them.
struct RelayTimings {
    // A UDP relay must answer `Joined` within this time of the first `Join`...
    std::chrono::milliseconds udp_handshake_limit{1200};
    // ...and `Join` is repeated after this long without an answer.
    std::chrono::milliseconds udp_join_repeat{300};
    // A UDP bridge sends a keep-alive `Join` at this interval, the first at once...
    std::chrono::milliseconds udp_keep_alive_interval{10'000};
    // ...and closes once this long has passed without data in either direction.
    std::chrono::milliseconds udp_inactivity_limit{90'000};
};

// Joins `relay` with `token` and returns the bridge's address (127.0.0.1 and a port the system chose). The
// bridge runs on by itself until its own rules end it. `local_peer` is where relayed data goes before the
// local endpoint has sent anything through the bridge: none on the connecting PC, the endpoint's own address
// on the receiving PC. The bridge task runs on the calling coroutine's executor.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::endpoint, TransportError>> join_relay(
    RelayEndpoint relay, RelayToken token, std::optional<boost::asio::ip::udp::endpoint> local_peer,
    RelayTimings timings = {});

// The receiving PC's background task for one relay: joins it and logs a failure. Meant to be spawned and
// never awaited.
boost::asio::awaitable<void> relay_join_task(RelayEndpoint relay, RelayToken token,
                                             std::optional<boost::asio::ip::udp::endpoint> local_peer,
                                             RelayTimings timings = {});

}  // namespace brivel::transport
