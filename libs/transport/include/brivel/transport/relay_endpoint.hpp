// One relay of a session's relay list, and the parsing of the list text that the signaling server hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace brivel::transport {

struct RelayEndpoint {
    // Declaration order is the order in which relays are tried: every UDP relay before every TCP relay.
    enum class Kind : std::uint8_t { Udp = 0, Tcp = 1 };

    Kind kind = Kind::Tcp;
    std::string address;  // host (name or address), colon, port

    // `Udp("relay.example:3478")`: the form used in log fields.
    std::string debug() const;

    friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
};

// Entries separated by commas, each trimmed of Unicode white space, empty ones dropped. "udp://" and "tcp://" (lower
// case) choose the kind and are cut off; any other entry is a TCP relay with its whole text. UDP entries come first,
// each kind keeping the order of the text. Never fails.
std::vector<RelayEndpoint> parse_relay_list(std::string_view text);

}  // namespace brivel::transport
