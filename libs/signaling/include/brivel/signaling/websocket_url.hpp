// A WebSocket address, "ws://host[:port]/path" or "wss://host[:port]/path".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brivel::signaling {

struct WebSocketUrl {
    bool secure = false;  // "wss": TLS under the WebSocket
    std::string host;     // a name, an IPv4 literal, or an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string target;  // the path and query, "/" at least

    // The Host header's value: the host (IPv6 in brackets), with the port when it is not the scheme's default.
    std::string host_header() const;
};

// Fails with a text that says what is wrong with the address.
[[nodiscard]] std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view text);

}  // namespace brivel::signaling
