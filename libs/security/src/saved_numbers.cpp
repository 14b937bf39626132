/*
 * Loads and stores the permanent connection password, per-place passwords, send PINs and the
 * confirmed device ID in the secret store. load_pin_secret is the common reader: a read failure is
 * an error, while a missing, non-UTF-8 or non-PIN entry reads as none. Erasing writes an empty
 * value under the key rather than removing the key.
 */
#include "brivel/security/saved_numbers.hpp"

#include <charconv>

#include "brivel/log/log.hpp"
#include "brivel/security/pin.hpp"
#include "brivel/security/secret_access.hpp"
#include "brivel/security/secret_keys.hpp"

namespace brivel::security {
namespace {

constexpr std::string_view places_log_target = "brivel_durezud_lib::places";
constexpr std::string_view erase_failed_message = "could not erase a saved password";

// An optional leading '+', then decimal digits only; nothing on anything else or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    // from_chars for an unsigned type accepts no sign, so '+' is stripped first. "+42" gives 42,
    // while "+" alone and "4a" give nothing, and so does a value beyond 64 bits (out_of_range).
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::optional<std::string>, SecurityError> load_pin_secret(const platform::SecretFileStore& store,
                                                                         std::string_view key) {
    auto loaded = platform::load_secret(store, key);
    if (!loaded) return std::unexpected(SecurityError::from_platform(loaded.error()));
    if (!*loaded) return std::nullopt;
    auto text = utf8_ok_or_none(std::move(**loaded));
    if (!text) return std::nullopt;
    // The stored text is normalized again on every load, so a value that contains separators still
    // comes back as bare digits.
    return normalize_pin(*text);
}

std::expected<std::string, SecurityError> load_or_create_permanent_password(const platform::SecretFileStore& store) {
    auto stored = load_pin_secret(store, permanent_password_key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A fresh password replaces the stored one only when the store can be read but holds no usable
    // value; a read error is passed on, and nothing is written.
    if (*stored) return std::move(**stored);
    return create_permanent_password(store);
}

std::expected<std::string, SecurityError> create_permanent_password(const platform::SecretFileStore& store) {
    auto password = generate_pin();
    if (auto saved = store_secret(store, permanent_password_key, password); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return password;
}

std::optional<std::string> load_place_password(const platform::SecretFileStore& store, std::uint64_t pc_id) {
    auto stored = load_pin_secret(store, place_password_key(pc_id));
    // Store errors and unusable values both read as no saved password here.
    if (!stored) return std::nullopt;
    return std::move(*stored);
}

void erase_place_password(const platform::SecretFileStore& store, std::uint64_t pc_id) {
    if (auto saved = platform::save_secret(store, place_password_key(pc_id), std::string_view{}); !saved) {
        log::warn(places_log_target, erase_failed_message, {log::shown("error", saved.error())});
    }
}

std::expected<void, SecurityError> clear_send_pin(const platform::SecretFileStore& store, std::uint64_t pc_id) {
    return store_secret(store, send_pin_key(pc_id), std::string_view{});
}

std::optional<std::uint64_t> stored_device_id(const platform::SecretFileStore& store) {
    auto value = secret_ok_or_none(platform::load_secret(store, device_id_key));
    if (!value) return std::nullopt;
    auto text = utf8_ok_or_none(std::move(*value));
    if (!text) return std::nullopt;
    return parse_decimal_u64(*text);
}

}  // namespace brivel::security
