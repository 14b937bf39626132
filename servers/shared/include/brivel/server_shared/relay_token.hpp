// Relay tokens that a relay can check. The signaling server and the relays share a 32-byte key; a token is
// 4 bytes of expiry (unix seconds, big-endian), 4 random bytes (so that two sessions never share a token) and
// the first 8 bytes of HMAC-SHA256 under the key of those 8 bytes. Clients treat the 16 bytes as opaque.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brivel::server_shared {

using RelayToken = std::array<std::uint8_t, 16>;

// How long after it is made a token may be used to join a relay. A relay checks the expiry only when a
// client joins; a pair that has joined keeps going while it carries traffic. Both PCs join within a minute
// of getting the token (the set-up waits at most 20 s between its events, and the connecting PC tries the
// relays after its direct attempts); the rest leaves room for clocks that differ between the servers' hosts.
inline constexpr std::chrono::seconds relay_token_lifetime{600};

// The key shared by the signaling server and the relays. Wiped when destroyed; never logged.
class RelayTokenKey {
public:
    static constexpr std::size_t size = 32;

    // 64 hexadecimal characters (either case).
    [[nodiscard]] static std::expected<RelayTokenKey, std::string> from_hex(std::string_view text);

    RelayTokenKey(const RelayTokenKey& other) = default;
    RelayTokenKey& operator=(const RelayTokenKey& other) = default;
    ~RelayTokenKey();

    const std::array<std::uint8_t, size>& bytes() const { return bytes_; }

private:
    RelayTokenKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

// The key held in `path`: 64 hexadecimal characters, a trailing line feed allowed. The error names the file
// and says what is wrong with it, never what it holds.
[[nodiscard]] std::expected<RelayTokenKey, std::string> read_relay_token_key(const std::filesystem::path& path);

// A token valid until `expiry` (unix seconds); `nonce` sets the token apart from others of the same second.
RelayToken make_relay_token(const RelayTokenKey& key, std::uint32_t expiry, const std::array<std::uint8_t, 4>& nonce);

enum class RelayTokenCheck { Valid, Forged, Expired };

// Whether `token` was made under `key` and is still valid at `now` (unix seconds). The MAC is compared in
// constant time.
RelayTokenCheck check_relay_token(const RelayTokenKey& key, const RelayToken& token, std::uint64_t now);

// Unix seconds now, by the system clock.
std::uint64_t unix_seconds_now();

}  // namespace brivel::server_shared
