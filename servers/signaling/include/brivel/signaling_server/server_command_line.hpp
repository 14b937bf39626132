// The command line of the brivel-signaling program.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "brivel/signaling_server/signaling_server.hpp"

namespace brivel::signaling_server {

// The result of parse_server_command_line. The thread count and help flag sit beside
// ServerOptions, which SignalingServer::bind takes together with an executor.
struct ServerCommandLine {
    // The relay token key is read during parsing, so a bad key file is reported as a wrong
    // argument instead of surfacing later at bind.
    ServerOptions options;
    // Worker threads, set by --threads; the default is 1, as the usage text states.
    std::size_t threads = 1;
    // Set by --help, whose usage line describes it as printing this text.
    bool help = false;
};

// The defaults stated here for --max-connections, --max-connections-per-address,
// --max-message-bytes and --idle-seconds match ServerLimits (20000, 500, 65536 = 64 * 1024, 45 s),
// so changing one of them means changing the other too.
inline constexpr std::string_view server_usage_text =
    "usage: brivel-signaling [options]\n"
    "  --listen ADDRESS:PORT      where to listen (default 0.0.0.0:8443); port 0 lets the system choose\n"
    "  --tls-cert FILE            PEM certificate chain: serve wss (needs --tls-key)\n"
    "  --tls-key FILE             PEM private key of that certificate\n"
    "  --relays TEXT              relay list handed to every session, e.g. \"udp://relay:7400,tcp://relay:7400\"\n"
    "  --token-key-file PATH      make relay tokens that relays with the same key check: the file holds the\n"
    "                             32-byte key as 64 hexadecimal characters\n"
    "  --threads N                worker threads (default 1)\n"
    "  --max-connections N        open connections at once (default 20000)\n"
    "  --max-connections-per-address N\n"
    "                             open connections at once from one IPv4 address or IPv6 /64 (default 500)\n"
    "  --max-message-bytes N      largest request accepted (default 65536)\n"
    "  --idle-seconds N           close a connection silent for N seconds (default 45)\n"
    "  --help                     this text\n"
    "Without --tls-cert the server speaks plain ws (for local use). The WebSocket path is /ws. The bound\n"
    "address is printed as \"listening ws ADDRESS:PORT\" or \"listening wss ADDRESS:PORT\".\n";

// Reads the key file of --token-key-file. The error says which argument is wrong.
[[nodiscard]] std::expected<ServerCommandLine, std::string> parse_server_command_line(
    std::span<const std::string_view> arguments);

}  // namespace brivel::signaling_server
