/*
 * Builds and checks the 16-byte relay tokens and loads the key they are signed with.
 * make_relay_token and check_relay_token both run the first 8 token bytes through mac_of, so a
 * token checks as Valid only under the key it was made with. read_relay_token_key reads a bounded
 * prefix of the key file and passes it to RelayTokenKey::from_hex. Key text and HMAC state are
 * wiped with sodium_memzero once they have been used.
 */
#include "brivel/server_shared/relay_token.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace brivel::server_shared {

namespace {

constexpr std::size_t signed_size = 8;
constexpr std::size_t mac_size = 8;
// The signed part and the truncated MAC must fill the token exactly, so changing either size
// without changing the token type fails to compile.
static_assert(signed_size + mac_size == std::tuple_size_v<RelayToken>);
// Enough to see that a file holds more than a key and a line feed, without reading a large file whole.
constexpr std::size_t longest_key_file = 128;

// Computes HMAC-SHA256 over the signed_size bytes at `signed_bytes` and keeps only its first
// mac_size bytes. It initialises libsodium on every call and aborts if that fails, so callers need
// no set-up step first.
std::array<std::uint8_t, mac_size> mac_of(const RelayTokenKey& key, const std::uint8_t* signed_bytes) {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> digest{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.bytes().data(), key.bytes().size());
    crypto_auth_hmacsha256_update(&state, signed_bytes, signed_size);
    crypto_auth_hmacsha256_final(&state, digest.data());
    sodium_memzero(&state, sizeof state);
    std::array<std::uint8_t, mac_size> mac{};
    std::copy_n(digest.begin(), mac_size, mac.begin());
    return mac;
}

std::string cannot_read(const std::filesystem::path& path) {
    return fmt::format("cannot read the relay token key file {}: {}", path.string(), std::strerror(errno));
}

}  // namespace

std::expected<RelayTokenKey, std::string> RelayTokenKey::from_hex(std::string_view text) {
    RelayTokenKey key;
    std::size_t written = 0;
    const char* end = nullptr;
    // The length is checked first. A non-hex character stops sodium_hex2bin before the end of the
    // text, which the `end` check catches; 64 valid characters write exactly 32 bytes.
    if (text.size() != 2 * size ||
        sodium_hex2bin(key.bytes_.data(), key.bytes_.size(), text.data(), text.size(), nullptr, &written, &end) != 0 ||
        written != size || end != text.data() + text.size()) {
        // The error says what the text must hold, never what it held. The partly filled `key` is
        // wiped by its destructor.
        return std::unexpected(fmt::format("must hold {} hexadecimal characters ({} bytes)", 2 * size, size));
    }
    return key;
}

RelayTokenKey::~RelayTokenKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

std::expected<RelayTokenKey, std::string> read_relay_token_key(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(cannot_read(path));
    // Reads at most longest_key_file bytes, so a longer file fails from_hex's length check instead
    // of being read whole.
    std::string text(longest_key_file, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read sets eof and fail but not bad, so only a real read error is reported here.
    if (file.bad()) return std::unexpected(cannot_read(path));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::string_view key_text = text;
    // Only one line feed is dropped: "\r\n" leaves 65 characters and fails.
    if (key_text.ends_with('\n')) key_text.remove_suffix(1);
    auto key = RelayTokenKey::from_hex(key_text);
    // The text copy is wiped whether it parsed or not; the parsed key lives on in `key`.
    sodium_memzero(text.data(), text.size());
    if (!key) return std::unexpected(fmt::format("the relay token key file {} {}", path.string(), key.error()));
    return key;
}

RelayToken make_relay_token(const RelayTokenKey& key, std::uint32_t expiry, const std::array<std::uint8_t, 4>& nonce) {
    RelayToken token{};
    // Writes the expiry big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    for (std::size_t i = 0; i < 4; ++i) token[i] = static_cast<std::uint8_t>(expiry >> (24 - 8 * i));
    std::copy(nonce.begin(), nonce.end(), token.begin() + 4);
    auto mac = mac_of(key, token.data());
    std::copy(mac.begin(), mac.end(), token.begin() + signed_size);
    return token;
}

RelayTokenCheck check_relay_token(const RelayTokenKey& key, const RelayToken& token, std::uint64_t now) {
    auto mac = mac_of(key, token.data());
    // The MAC is checked before the expiry is read, so a forged token is never reported as
    // Expired.
    if (sodium_memcmp(mac.data(), token.data() + signed_size, mac_size) != 0) return RelayTokenCheck::Forged;
    std::uint32_t expiry = 0;
    for (std::size_t i = 0; i < 4; ++i) expiry = (expiry << 8) | token[i];
    // A token stays Valid through its expiry second: with expiry 1000, now 1000 is Valid and now
    // 1001 is Expired.
    return now > expiry ? RelayTokenCheck::Expired : RelayTokenCheck::Valid;
}

std::uint64_t unix_seconds_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace brivel::server_shared
