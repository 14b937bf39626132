/*
 * Turns an address into a counting key: a tag, '4' or '6', followed by the raw bytes, so keys of
 * the two families never collide.
 */
#include "brivel/server_shared/source_address.hpp"

namespace brivel::server_shared {

namespace ip = boost::asio::ip;

std::string source_of(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return source_of(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(1, '4') + std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(1, '6') + std::string(bytes.begin(), bytes.begin() + 8);
}

}  // namespace brivel::server_shared
