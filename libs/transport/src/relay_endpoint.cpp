#include "brivel/transport/relay_endpoint.hpp"

#include <algorithm>

#include "brivel/log/log.hpp"

namespace brivel::transport {
namespace {

constexpr std::string_view udp_prefix = "udp://";
constexpr std::string_view tcp_prefix = "tcp://";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view piece) {
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    return piece;
}

RelayEndpoint entry_of(std::string_view piece) {
    if (piece.starts_with(udp_prefix)) return {RelayEndpoint::Kind::Udp, std::string(piece.substr(udp_prefix.size()))};
    if (piece.starts_with(tcp_prefix)) return {RelayEndpoint::Kind::Tcp, std::string(piece.substr(tcp_prefix.size()))};
    return {RelayEndpoint::Kind::Tcp, std::string(piece)};
}

}  // namespace

std::string RelayEndpoint::debug() const {
    return fmt::format("{}({})", kind == Kind::Udp ? "Udp" : "Tcp", log::debug_quoted(address));
}

std::vector<RelayEndpoint> parse_relay_list(std::string_view text) {
    std::vector<RelayEndpoint> relays;
    while (true) {
        auto comma = text.find(',');
        auto piece = trimmed(text.substr(0, comma));
        if (!piece.empty()) relays.push_back(entry_of(piece));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::stable_sort(relays.begin(), relays.end(),
                     [](const RelayEndpoint& a, const RelayEndpoint& b) { return a.kind < b.kind; });
    return relays;
}

}  // namespace brivel::transport
