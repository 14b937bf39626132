#include "brivel/signaling/websocket_url.hpp"

#include <charconv>

#include <fmt/format.h>

namespace brivel::signaling {

namespace {

constexpr std::uint16_t ws_default_port = 80;
constexpr std::uint16_t wss_default_port = 443;

[[nodiscard]] std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, trailing characters ("80x"), signs, 0 and values above 65535 such as
    // "99999"; a number too large for unsigned fails inside from_chars.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::unexpected(fmt::format("invalid port \"{}\"", text));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string WebSocketUrl::host_header() const {
    // The parser stores IPv6 hosts without brackets, so "::1" becomes "[::1]" here.
    std::string host_text = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
    // wss on 443 gives the bare host, while ws on 443 gives "host:443".
    if (port == (secure ? wss_default_port : ws_default_port)) return host_text;
    return fmt::format("{}:{}", host_text, port);
}

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view text) {
    WebSocketUrl url;
    std::string_view rest;
    if (text.starts_with("wss://")) {
        url.secure = true;
        rest = text.substr(6);
    } else if (text.starts_with("ws://")) {
        rest = text.substr(5);
    } else {
        return std::unexpected(fmt::format("invalid WebSocket address \"{}\": the scheme must be ws or wss", text));
    }
    const auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    url.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(
            fmt::format("invalid WebSocket address \"{}\": user information is not supported", text));
    }

    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(fmt::format("invalid WebSocket address \"{}\": unclosed IPv6 literal", text));
        }
        // Brackets are dropped; after ']' only nothing or ':' with a non-empty port is accepted.
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::unexpected(fmt::format("invalid WebSocket address \"{}\"", text));
            }
            port_text = after.substr(1);
            if (port_text.empty()) return std::unexpected(fmt::format("invalid WebSocket address \"{}\"", text));
        }
    } else {
        const auto colon = authority.rfind(':');
        // Without a colon, substr(0, npos) keeps the whole authority as the host.
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::unexpected(fmt::format("invalid WebSocket address \"{}\"", text));
        }
    }
    if (url.host.empty()) return std::unexpected(fmt::format("invalid WebSocket address \"{}\": no host", text));
    if (port_text.empty()) {
        url.port = url.secure ? wss_default_port : ws_default_port;
    } else {
        auto port = parse_port(port_text);
        if (!port) return std::unexpected(port.error());
        url.port = *port;
    }
    return url;
}

}  // namespace brivel::signaling
