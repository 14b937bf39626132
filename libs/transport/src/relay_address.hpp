// Turning a relay entry's text ("host:port", "1.2.3.4:5", "[::1]:5") into socket addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "brivel/transport/io_error.hpp"

namespace brivel::transport {

struct ResolvedRelay {
    std::vector<boost::asio::ip::address> addresses;  // in the order the resolver gave them
    std::uint16_t port = 0;
};

// An IP literal with its port needs no lookup; anything else is split at its last colon and the host
// looked up. An unusable text or a failed lookup is an I/O error.
boost::asio::awaitable<std::expected<ResolvedRelay, IoError>> resolve_relay_address(std::string_view text);

}  // namespace brivel::transport
