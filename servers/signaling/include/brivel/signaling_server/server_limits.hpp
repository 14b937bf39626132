// The signaling server's own limits and time-outs, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace brivel::signaling_server {

struct ServerLimits {
    // A request larger than this ends its connection. The largest request a PC sends (50 IDs, a few dozen
    // candidates) is far below it.
    std::size_t max_message_bytes = 64 * 1024;
    // Open connections at once; more are closed as soon as they are accepted.
    std::size_t max_connections = 20'000;
    // TLS and WebSocket opening handshakes together.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // A connection must register within this time.
    std::chrono::steady_clock::duration registration_timeout = std::chrono::seconds(15);
    // A connection on which nothing arrives (no message, no ping) for this long is closed. Clients send a
    // heartbeat and a ping every 20 seconds.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(45);
    // A session whose set-up has not ended by then is forgotten.
    std::chrono::steady_clock::duration session_timeout = std::chrono::seconds(60);
    // Sessions one PC may have asked for whose set-up has not ended yet.
    std::size_t max_open_sessions_per_client = 32;
    // Outgoing bytes queued for one connection; a client that reads slower than this is dropped.
    std::size_t max_queued_bytes = 1024 * 1024;
    // IDs remembered after their PC has gone, so that a new PC does not get them.
    std::size_t max_remembered_ids = 1'000'000;
};

}  // namespace brivel::signaling_server
