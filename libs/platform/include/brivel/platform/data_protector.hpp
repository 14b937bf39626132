// Protection of small secrets for the current user: a value is sealed into a blob that only the same
// user's key opens, and any change to the blob is detected.
//
// Blob layout: one format byte, the 24-byte random nonce, then the XChaCha20-Poly1305 ciphertext with its
// 16-byte tag. The key is 32 random bytes kept in a file readable by its owner only, outside the data
// directory, so a copied data directory does not carry the key with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {

inline constexpr std::size_t protection_key_size = 32;

class ProtectionKey;

class DataProtector {
public:
    static constexpr std::string_view protect_failed_format = "protect failed: {}";
    static constexpr std::string_view unprotect_failed_format = "unprotect failed: {}";

    // The current user's key, found through `user_key_file_path` on every call.
    DataProtector();
    // The key kept in this file; `protect` creates the file (mode 0600) when it does not exist yet.
    explicit DataProtector(std::filesystem::path key_file);
    // A key held in memory only.
    static DataProtector with_key(std::span<const std::uint8_t, protection_key_size> key);

    // Seals `value` under a fresh random nonce. Fails with `SecretStore` "protect failed: ..." when the key
    // cannot be loaded or created.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, WindowsPlatformError> protect(
        std::span<const std::uint8_t> value) const;
    // Opens a blob made by `protect` under the same key. Fails with `SecretStore` "unprotect failed: ..." when
    // the blob was made under another key, was changed, is not a blob, or the key file cannot be read.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, WindowsPlatformError> unprotect(
        std::span<const std::uint8_t> blob) const;

private:
    enum class KeySource { CurrentUser, File, Memory };

    // The key to use; `create` lets a key file that does not exist yet be made. The error is the reason.
    [[nodiscard]] std::expected<std::shared_ptr<const ProtectionKey>, std::string> load_key(bool create) const;

    KeySource source_ = KeySource::CurrentUser;
    std::filesystem::path key_file_;
    std::shared_ptr<const ProtectionKey> key_;  // for KeySource::Memory
};

// The current user's key file: "$XDG_CONFIG_HOME/brivel-ruzuror/user-protection.key", or
// "$HOME/.config/brivel-ruzuror/user-protection.key" when XDG_CONFIG_HOME is unset, empty or relative;
// nullopt when neither gives an absolute folder.
std::optional<std::filesystem::path> user_key_file_path();

// `protect` and `unprotect` of the current user's protector.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, WindowsPlatformError> protect(
    std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, WindowsPlatformError> unprotect(
    std::span<const std::uint8_t> blob);

}  // namespace brivel::platform
