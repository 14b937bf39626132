// Relay tokens for the relay's tests: made under a test key, valid for ten minutes, already expired, or
// valid only until the current second ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brivel/server_shared/relay_token.hpp"

namespace brivel::relay_server {

struct TestTokens {
    explicit TestTokens(const std::string& key_hex = std::string(64, 'a'))
        : key(*server_shared::RelayTokenKey::from_hex(key_hex)) {}

    server_shared::RelayToken valid(const std::array<std::uint8_t, 4>& nonce = {}) const {
        return at(now() + 600, nonce);
    }
    server_shared::RelayToken expired(const std::array<std::uint8_t, 4>& nonce = {}) const {
        return at(now() - 1, nonce);
    }
    server_shared::RelayToken at(std::uint64_t expiry, const std::array<std::uint8_t, 4>& nonce = {}) const {
        return server_shared::make_relay_token(key, static_cast<std::uint32_t>(expiry), nonce);
    }
    static std::uint64_t now() { return server_shared::unix_seconds_now(); }

    server_shared::RelayTokenKey key;
};

}  // namespace brivel::relay_server
