/*
 * Derives a UDP client's cookie without any stored state: HMAC-SHA256, keyed by a random 32-byte
 * secret, over a family tag, the address bytes and the big-endian port. The first 8 digest bytes,
 * read big-endian, form the cookie. One jar always gives the same cookie for the same endpoint,
 * and a new jar gives different cookies.
 */
#include "brivel/relay_server/relay_cookie.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace brivel::relay_server {

RelayCookieJar::RelayCookieJar() {
    // A libsodium that cannot initialize leaves no source for the secret, so the process stops.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(secret_.data(), secret_.size());
}

std::uint64_t RelayCookieJar::cookie_for(const boost::asio::ip::udp::endpoint& client) const {
    std::vector<std::uint8_t> message;
    if (client.address().is_v4()) {
        // The tag keeps IPv4 and IPv6 encodings apart. An IPv4-mapped IPv6 address counts as IPv6,
        // so its cookie differs from that of the plain IPv4 address.
        message.push_back(4);
        auto bytes = client.address().to_v4().to_bytes();
        message.insert(message.end(), bytes.begin(), bytes.end());
    } else {
        message.push_back(6);
        auto bytes = client.address().to_v6().to_bytes();
        message.insert(message.end(), bytes.begin(), bytes.end());
    }
    message.push_back(static_cast<std::uint8_t>(client.port() >> 8));
    message.push_back(static_cast<std::uint8_t>(client.port()));

    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> digest{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, secret_.data(), secret_.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    crypto_auth_hmacsha256_final(&state, digest.data());

    std::uint64_t cookie = 0;
    // For example, a digest starting 01 02 03 04 05 06 07 08 gives the cookie 0x0102030405060708.
    for (std::size_t i = 0; i < 8; ++i) cookie = (cookie << 8) | digest[i];
    return cookie;
}

}  // namespace brivel::relay_server
