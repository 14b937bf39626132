// The command line of the brivel-relay program.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/relay_server/relay_limits.hpp"
#include "brivel/relay_server/relay_token_policy.hpp"

namespace brivel::relay_server {

struct RelayCommandLine {
    // nullopt: that relay does not run.
    std::optional<boost::asio::ip::udp::endpoint> udp;
    std::optional<boost::asio::ip::tcp::endpoint> tcp;
    // Taken as parsed even when that relay is switched off; `main` passes it only to a relay that
    // runs.
    UdpRelayLimits udp_limits;
    TcpRelayLimits tcp_limits;
    // With --token-key-file, the key read from that file.
    RelayTokenPolicy tokens;
    // Set by `--help` or `-h`; `main` then prints the usage text to standard output and exits with
    // 0.
    bool help = false;
};

// Printed to standard output for `--help` and to standard error after a parse error. The defaults
// written here must be kept in step with `default_port` and the limit structs, and the "listening"
// lines with the prints in `main`.
inline constexpr std::string_view relay_usage_text =
    "usage: brivel-relay [options]\n"
    "  --udp ADDRESS:PORT     where the UDP relay listens (default 0.0.0.0:7400)\n"
    "  --tcp ADDRESS:PORT     where the TCP relay listens (default 0.0.0.0:7400)\n"
    "  --no-udp, --no-tcp     run without that relay\n"
    "  --token-key-file PATH  relay only tokens made by the signaling server that holds the same key: the file\n"
    "                         holds the 32-byte key as 64 hexadecimal characters; without it the relay is open\n"
    "  --max-tokens N         UDP: tokens with joined clients at once (default 4096)\n"
    "  --max-clients-per-address N\n"
    "                         UDP: joined clients from one IPv4 address or IPv6 /64 (default 512)\n"
    "  --max-connections N    TCP: open connections at once (default 4096)\n"
    "  --max-connections-per-address N\n"
    "                         TCP: open connections from one IPv4 address or IPv6 /64 (default 256)\n"
    "  --idle-seconds N       forget a UDP client, close a TCP pair, after N silent seconds (default 120)\n"
    "  --pairing-seconds N    TCP: how long a client waits for its partner (default 60)\n"
    "  --token-seconds N      TCP: how long a new connection may take to send its token (default 10)\n"
    "  --help                 this text\n"
    "Port 0 lets the system choose; the chosen addresses are printed as \"listening udp ADDRESS:PORT\" and\n"
    "\"listening tcp ADDRESS:PORT\". Addresses are IP literals; an IPv6 one is written in brackets.\n";

// Reads the key file of --token-key-file. The error says which argument is wrong.
[[nodiscard]] std::expected<RelayCommandLine, std::string> parse_relay_command_line(
    std::span<const std::string_view> arguments);

}  // namespace brivel::relay_server
