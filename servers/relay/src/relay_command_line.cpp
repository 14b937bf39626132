/*
 * Turns the program's arguments into a `RelayCommandLine`, reading them left to right so that a
 * later option overrides an earlier one. `takes_value` decides which options consume the following
 * argument. Addresses go through `parse_address` and counts or seconds through `parse_number`. The
 * first bad argument ends parsing with an error text that names it. The result always has a relay
 * switched on, unless help was asked for.
 */
#include "brivel/relay_server/relay_command_line.hpp"

#include <charconv>

#include <fmt/format.h>

namespace brivel::relay_server {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t default_port = 7400;
// Keeps counts and durations far from overflowing.
constexpr std::uint64_t largest_number = 10'000'000;

// Must list every option that the branches below handle, or that option is reported as unknown.
bool takes_value(std::string_view name) {
    for (auto known :
         {"--udp", "--tcp", "--token-key-file", "--max-tokens", "--max-clients-per-address", "--max-connections",
          "--max-connections-per-address", "--idle-seconds", "--pairing-seconds", "--token-seconds"}) {
        if (name == known) return true;
    }
    return false;
}

// The whole text must be digits: "12a", "", "-1" and values past 64 bits all give nullopt, since
// `from_chars` rejects them or leaves characters unread.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "1.2.3.4:5" or "[::1]:5".
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_address(std::string_view text) {
    // The last colon splits off the port, so the colons inside an IPv6 host stay with it. For
    // example, "[::1]:5" gives host "[::1]" and port "5".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    // The brackets are removed only when both are present; "[::1" keeps its bracket and fails
    // below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = parse_number(text.substr(colon + 1));
    // Port 0 is allowed, which lets the system choose.
    if (!port || *port > 65535) return std::nullopt;
    boost::system::error_code error;
    // Only IP literals parse; host names fail here.
    auto address = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return std::pair{address, static_cast<std::uint16_t>(*port)};
}

}  // namespace

std::expected<RelayCommandLine, std::string> parse_relay_command_line(std::span<const std::string_view> arguments) {
    RelayCommandLine result;
    result.udp = asio::ip::udp::endpoint(asio::ip::address_v4::any(), default_port);
    result.tcp = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), default_port);

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto name = arguments[i];
        // Parsing goes on after help, so a bad option later still ends in an error.
        if (name == "--help" || name == "-h") {
            result.help = true;
            continue;
        }
        if (name == "--no-udp") {
            result.udp.reset();
            continue;
        }
        if (name == "--no-tcp") {
            result.tcp.reset();
            continue;
        }
        if (!takes_value(name)) return std::unexpected(fmt::format("unknown option {}", name));
        // A value-taking option given as the last argument has nothing to read.
        if (i + 1 == arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
        auto value = arguments[++i];
        if (name == "--udp" || name == "--tcp") {
            auto address = parse_address(value);
            if (!address) return std::unexpected(fmt::format("{}: not an ADDRESS:PORT: {}", name, value));
            if (name == "--udp") {
                result.udp = asio::ip::udp::endpoint(address->first, address->second);
            } else {
                result.tcp = asio::ip::tcp::endpoint(address->first, address->second);
            }
            continue;
        }
        if (name == "--token-key-file") {
            // The reader's error text is returned unchanged.
            auto key = server_shared::read_relay_token_key(std::string(value));
            if (!key) return std::unexpected(key.error());
            result.tokens.key = std::move(*key);
            continue;
        }
        auto number = parse_number(value);
        // Every numeric option refuses 0 and anything above 10'000'000, so a count of 0 or a zero
        // time-out cannot be set.
        if (!number || *number == 0 || *number > largest_number) {
            return std::unexpected(fmt::format("{}: not a number from 1 to {}: {}", name, largest_number, value));
        }
        // Computed for every numeric option but used only by the three time-out options.
        auto seconds = std::chrono::seconds(*number);
        if (name == "--max-tokens") {
            result.udp_limits.max_tokens = *number;
        } else if (name == "--max-clients-per-address") {
            result.udp_limits.max_clients_per_address = *number;
        } else if (name == "--max-connections") {
            result.tcp_limits.max_connections = *number;
        } else if (name == "--max-connections-per-address") {
            result.tcp_limits.max_connections_per_address = *number;
        } else if (name == "--idle-seconds") {
            // One option sets both the UDP client's idle time and the TCP pair's idle time.
            result.udp_limits.client_idle = seconds;
            result.tcp_limits.idle_timeout = seconds;
        } else if (name == "--pairing-seconds") {
            result.tcp_limits.pairing_timeout = seconds;
        } else if (name == "--token-seconds") {
            result.tcp_limits.token_timeout = seconds;
        }
    }
    // `--no-udp --no-tcp` is an error, but the same with `--help` still succeeds.
    if (!result.udp && !result.tcp && !result.help) return std::unexpected("both relays are switched off");
    return result;
}

}  // namespace brivel::relay_server
