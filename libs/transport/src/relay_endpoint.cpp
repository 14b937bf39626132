/*
 * Turns a comma-separated relay list into RelayEndpoint values, and formats one of them for logs.
 * Each piece is trimmed and read by its scheme prefix. The pieces are then regrouped so that all
 * UDP relays come first.
 */
#include "brivel/transport/relay_endpoint.hpp"

#include <iterator>

#include "brivel/log/log.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::transport {
namespace {

constexpr std::string_view udp_prefix = "udp://";
constexpr std::string_view tcp_prefix = "tcp://";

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
    std::vector<RelayEndpoint> udp_relays;
    std::vector<RelayEndpoint> tcp_relays;
    while (true) {
        auto comma = text.find(',');
        // Trimmed of Unicode white space, as the STUN server list is.
        auto piece = platform::trim_white_space(text.substr(0, comma));
        if (!piece.empty()) {
            auto entry = entry_of(piece);
            (entry.kind == RelayEndpoint::Kind::Udp ? udp_relays : tcp_relays).push_back(std::move(entry));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Every UDP relay before every TCP relay, each kind in the order of the text.
    udp_relays.insert(udp_relays.end(), std::make_move_iterator(tcp_relays.begin()),
                      std::make_move_iterator(tcp_relays.end()));
    return udp_relays;
}

}  // namespace brivel::transport
