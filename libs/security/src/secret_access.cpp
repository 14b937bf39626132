/*
 * Wraps the platform secret store. Writes turn a platform error into SecurityError::Store, and the
 * readers fold any failure into none.
 */
#include "brivel/security/secret_access.hpp"

#include <sodium.h>

#include "brivel/platform/utf8.hpp"

namespace brivel::security {

std::expected<void, SecurityError> store_secret(const platform::SecretFileStore& store, std::string_view key,
                                                std::span<const std::uint8_t> value) {
    if (auto saved = platform::save_secret(store, key, value); !saved) {
        return std::unexpected(SecurityError::from_platform(saved.error()));
    }
    return {};
}

std::expected<void, SecurityError> store_secret(const platform::SecretFileStore& store, std::string_view key,
                                                std::string_view value) {
    // The text is stored as its raw bytes, with no terminator and no length prefix.
    return store_secret(store, key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

std::optional<platform::SecretValue> secret_ok_or_none(
    std::expected<std::optional<platform::SecretValue>, platform::WindowsPlatformError> loaded) {
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

std::optional<std::string> utf8_ok_or_none(platform::SecretValue value) {
    std::string text(value.begin(), value.end());
    // The raw buffer is wiped once it has been copied, and the copy is wiped when it is not UTF-8;
    // wiping a returned string is left to the caller.
    sodium_memzero(value.data(), value.size());
    if (!platform::is_valid_utf8(text)) {
        sodium_memzero(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

}  // namespace brivel::security
