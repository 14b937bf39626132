/*
 * Turns relay text into addresses and a port. The text is split at its last colon, and the port
 * must be a whole decimal number that fits 16 bits. An IP literal is returned at once; any other
 * host is looked up with a UDP resolver on the calling coroutine's executor, keeping every address
 * the resolver returns.
 */
#include "relay_address.hpp"

#include <charconv>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view invalid_address_text = "invalid socket address";
constexpr std::string_view invalid_port_text = "invalid port value";

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Empty text, non-digits, trailing text or overflow all fail: "70000" is out of range, and
    // "80x" stops early.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// "1.2.3.4:5" or "[::1]:5".
std::optional<ResolvedRelay> parse_literal(std::string_view host, std::uint16_t port) {
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(host), error);
    if (error || address.is_v6() != bracketed) return std::nullopt;
    return ResolvedRelay{{address}, port};
}

}  // namespace

asio::awaitable<std::expected<ResolvedRelay, IoError>> resolve_relay_address(std::string_view text) {
    // Taking the last colon means "[::1]:5" splits into "[::1]" and "5".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) co_return std::unexpected(IoError{std::string(invalid_address_text), {}});
    auto host = text.substr(0, colon);
    auto port = parse_port(text.substr(colon + 1));
    if (!port) co_return std::unexpected(IoError{std::string(invalid_port_text), {}});
    if (auto literal = parse_literal(host, *port)) co_return *literal;

    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] =
        co_await resolver.async_resolve(std::string(host), std::to_string(*port),
                                        asio::ip::resolver_base::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(IoError::from(error));
    ResolvedRelay resolved{{}, *port};
    for (const auto& entry : results) resolved.addresses.push_back(entry.endpoint().address());
    co_return resolved;
}

}  // namespace brivel::transport
