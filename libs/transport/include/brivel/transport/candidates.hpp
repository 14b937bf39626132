// Candidate addresses: the addresses under which the other PC might reach this attempt's UDP socket (the
// local-network address, and the public one that STUN reports), gathered on a fresh socket on which the QUIC
// endpoint is then built, so that the addresses offered are the endpoint's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

// The whole STUN phase, name resolution included, ends after this long.
inline constexpr std::chrono::milliseconds stun_time_limit{700};

struct GatheredCandidates {
    std::shared_ptr<QuicEndpoint> endpoint;
    std::vector<std::uint8_t> certificate_der;
    // The local-network candidate, then the public one when STUN found one that differs.
    std::vector<boost::asio::ip::udp::endpoint> candidates;
};

// This PC's address on its local network, found by routing a UDP socket towards a public address without
// sending anything; 127.0.0.1 when that fails or finds an unspecified or loopback address.
boost::asio::ip::address local_network_address();

// Binds a fresh UDP socket, learns its candidates (asking `servers` for the public address, for at most
// `stun_limit`: the program keeps the default, tests may lengthen it), and builds the QUIC endpoint on it. `Io`
// when the socket cannot be bound or handed over, `Endpoint` when the endpoint cannot be built. Runs on the
// calling coroutine's executor.
boost::asio::awaitable<std::expected<GatheredCandidates, TransportError>> gather_candidates(
    std::vector<std::string> servers, std::chrono::milliseconds stun_limit = stun_time_limit);

}  // namespace brivel::transport
