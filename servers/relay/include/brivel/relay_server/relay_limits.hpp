// The relay servers' own limits and time-outs, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace brivel::relay_server {

struct UdpRelayLimits {
    // Tokens with at least one joined client.
    std::size_t max_tokens = 4096;
    // Joined clients (waiting for a partner or paired) from one source address (IPv4, or IPv6 /64), so that
    // one address cannot take the room of the others. A receiving PC joins the relays for every incoming
    // session, even one that then goes direct, and its client stays about three and a half minutes (90 s of
    // keep-alives, then the idle time): 512 lets an office behind one address receive a session every half
    // second without end.
    std::size_t max_clients_per_address = 512;
    // A client that sent nothing (neither data nor keep-alive) for this long is forgotten. Clients send a
    // keep-alive every 10 seconds while their bridge runs.
    std::chrono::steady_clock::duration client_idle = std::chrono::seconds(120);
    // How often forgotten clients are looked for.
    std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(1);
};

struct TcpRelayLimits {
    // Open connections, paired or not.
    std::size_t max_connections = 4096;
    // Open connections from one source address (IPv4, or IPv6 /64), for the same reason as the UDP relay's
    // clients per address. A receiving PC's connection for a session that goes direct waits out the pairing
    // time (60 s): 256 lets an office receive four sessions a second.
    std::size_t max_connections_per_address = 256;
    // A new connection must send its 16-byte token within this time.
    std::chrono::steady_clock::duration token_timeout = std::chrono::seconds(10);
    // A client waits this long for the second client of its token.
    std::chrono::steady_clock::duration pairing_timeout = std::chrono::seconds(60);
    // A pair that carries no frame in either direction for this long is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
    // Frames a waiting client sends before its partner arrives are kept, up to this many bytes, and passed
    // on at pairing; beyond it they are dropped.
    std::size_t held_bytes_while_waiting = 64 * 1024;
};

}  // namespace brivel::relay_server
