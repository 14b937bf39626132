/*
 * Turns the program's arguments into a ServerCommandLine: the listen endpoint, an optional pair of
 * TLS files, relays, the relay token key, the thread count and the connection limits. Every option
 * except --help is read as a name followed by a value, and a later repeat overrides an earlier
 * one. The first bad or unknown option ends parsing with a message.
 */
#include "brivel/signaling_server/server_command_line.hpp"

#include <charconv>

#include <fmt/format.h>

namespace brivel::signaling_server {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t default_port = 8443;

[[nodiscard]] std::expected<std::size_t, std::string> parse_count(std::string_view option, std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, trailing characters, overflow and zero: "8" gives 8, while "8x", "-1"
    // and "0" are refused.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0) {
        return std::unexpected(fmt::format("{} needs a positive number, not \"{}\"", option, text));
    }
    return value;
}

[[nodiscard]] std::expected<ip::tcp::endpoint, std::string> parse_endpoint(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    // Brackets set an IPv6 address apart from the port: "[::1]:9000" gives host ::1 and port 9000.
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::unexpected(fmt::format("bad address \"{}\"", text));
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(fmt::format("bad address \"{}\"", text));
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    boost::system::error_code error;
    // make_address only parses a literal address and looks up no host name; its error is checked
    // together with the port below.
    auto address = ip::make_address(std::string(host), error);
    unsigned port = 0;
    auto [end, parse_error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The range check keeps the narrowing cast below exact; "70000" is refused here.
    if (error || port_text.empty() || parse_error != std::errc{} || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::unexpected(fmt::format("bad address \"{}\"", text));
    }
    return ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

std::expected<ServerCommandLine, std::string> parse_server_command_line(std::span<const std::string_view> arguments) {
    ServerCommandLine line;
    // Without --listen the server takes every IPv4 interface on port 8443.
    line.options.listen = ip::tcp::endpoint(ip::address_v4::any(), default_port);
    std::optional<std::string> certificate;
    std::optional<std::string> key;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        if (option == "--help") {
            line.help = true;
            continue;
        }
        // Any name other than --help needs a value after it, so a last argument without one is
        // reported here, even an unknown one.
        if (i + 1 >= arguments.size())
            return std::unexpected(fmt::format("unknown or incomplete option \"{}\"", option));
        // Consumes the value, so the loop resumes at the next option name.
        const std::string_view value = arguments[++i];
        if (option == "--listen") {
            auto endpoint = parse_endpoint(value);
            if (!endpoint) return std::unexpected(endpoint.error());
            line.options.listen = *endpoint;
        } else if (option == "--tls-cert") {
            certificate = std::string(value);
        } else if (option == "--tls-key") {
            key = std::string(value);
        } else if (option == "--relays") {
            line.options.relays = std::string(value);
        } else if (option == "--token-key-file") {
            // The key file is read during parsing, so a file that cannot be read fails the command
            // line just as a bad option does.
            auto relay_token_key = server_shared::read_relay_token_key(std::string(value));
            if (!relay_token_key) return std::unexpected(relay_token_key.error());
            line.options.relay_token_key = std::move(*relay_token_key);
        } else if (option == "--threads" || option == "--max-connections" ||
                   option == "--max-connections-per-address" || option == "--max-message-bytes" ||
                   option == "--idle-seconds") {
            auto count = parse_count(option, value);
            if (!count) return std::unexpected(count.error());
            // The count options share one parser, and each if picks the field for its own name;
            // --idle-seconds 30, for example, sets a 30-second idle timeout.
            if (option == "--threads") line.threads = *count;
            if (option == "--max-connections") line.options.limits.max_connections = *count;
            if (option == "--max-connections-per-address") line.options.limits.max_connections_per_address = *count;
            if (option == "--max-message-bytes") line.options.limits.max_message_bytes = *count;
            if (option == "--idle-seconds") line.options.limits.idle_timeout = std::chrono::seconds(*count);
        } else {
            return std::unexpected(fmt::format("unknown option \"{}\"", option));
        }
    }
    // Both files or neither: a certificate without a key, or a key without a certificate, is an
    // error.
    if (certificate.has_value() != key.has_value()) {
        return std::unexpected("--tls-cert and --tls-key go together");
    }
    // The TLS pair is stored only when both files were given.
    if (certificate) line.options.tls = TlsFiles{*certificate, *key};
    return line;
}

}  // namespace brivel::signaling_server
