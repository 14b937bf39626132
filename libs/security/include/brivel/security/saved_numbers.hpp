// The numbers kept in the secret store: this PC's connection password, the saved number of each place, the
// send PIN granted to a client PC, and this PC's ID as the signaling server last confirmed it. Stored values
// are always read through `normalize_pin`; an absent, empty, non-UTF-8 or invalid value counts as none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "brivel/platform/secret_store.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::security {

// The normalised number stored under `key`, nothing, or `Store` when the store cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, SecurityError> load_pin_secret(
    const platform::SecretFileStore& store, std::string_view key);

// This PC's connection password; a new one is created and stored when there is none (absent, erased, not
// UTF-8 or not a valid number). A store that cannot be read is an error, and then nothing is written.
[[nodiscard]] std::expected<std::string, SecurityError> load_or_create_permanent_password(
    const platform::SecretFileStore& store);

// A new 8-digit connection password, stored and returned; `Store` when it cannot be stored (the old value,
// if any, stays).
[[nodiscard]] std::expected<std::string, SecurityError> create_permanent_password(
    const platform::SecretFileStore& store);

// The saved number of the place with that PC ID, or nothing (also when it cannot be read).
std::optional<std::string> load_place_password(const platform::SecretFileStore& store, std::uint64_t pc_id);

// Erases the saved number of a place. A failure is logged as a warning and not reported.
void erase_place_password(const platform::SecretFileStore& store, std::uint64_t pc_id);

// Erases the send PIN of a client PC.
[[nodiscard]] std::expected<void, SecurityError> clear_send_pin(const platform::SecretFileStore& store,
                                                                std::uint64_t pc_id);

// This PC's stored ID, or nothing when it is absent, unreadable or not a decimal number.
std::optional<std::uint64_t> stored_device_id(const platform::SecretFileStore& store);

}  // namespace brivel::security
