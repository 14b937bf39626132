// Cookies of the UDP relay: a client proves that it receives datagrams at its source address by echoing the
// cookie sent there before the relay keeps any state for it. A cookie is a keyed digest of the address under
// a secret drawn when the relay starts, so nothing needs to be remembered to check it.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/ip/udp.hpp>

namespace brivel::relay_server {

class RelayCookieJar {
public:
    // Draws a fresh secret.
    RelayCookieJar();

    std::uint64_t cookie_for(const boost::asio::ip::udp::endpoint& client) const;

private:
    std::array<std::uint8_t, 32> secret_{};
};

}  // namespace brivel::relay_server
