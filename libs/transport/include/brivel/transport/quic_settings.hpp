// The fixed values of every QUIC endpoint of this program: the TLS identity's name, the one ALPN protocol,
// and the transport settings shared by the accepting and the connecting side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brivel::transport {

// The server name of every outgoing connection and the only subject alternative name of every certificate.
inline constexpr std::string_view quic_server_name = "brivel-durezud.local";

// The protocol version between two PCs; the only version check is the ALPN value built from it.
inline constexpr std::uint16_t protocol_version = 4;
// "brivel/" and the protocol version in decimal; both sides offer exactly this one value.
inline constexpr std::string_view alpn_protocol = "brivel/4";

// A keep-alive packet after this long without sending.
inline constexpr std::chrono::seconds quic_keep_alive_interval{5};
// The connection ends after this long without hearing from the peer.
inline constexpr std::chrono::seconds quic_idle_timeout{30};
// What the peer may send on one stream before we read it.
inline constexpr std::uint64_t quic_stream_receive_window = 8 * 1024 * 1024;
// What the peer may send on the whole connection before we read it; extended as data is read.
inline constexpr std::uint64_t quic_connection_receive_window = 16 * 1024 * 1024;
// Stream data written but not yet acknowledged (sent or still waiting to be sent) on one connection.
inline constexpr std::uint64_t quic_send_window = 8 * 1024 * 1024;
// Every QUIC datagram stays within this size: no path MTU discovery, so they fit every relay path.
inline constexpr std::size_t quic_datagram_size = 1200;
// Streams the peer may open at once, of each kind.
inline constexpr std::uint64_t quic_max_concurrent_streams = 100;

}  // namespace brivel::transport
