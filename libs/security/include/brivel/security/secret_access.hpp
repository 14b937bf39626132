// How the credential rules reach the secret store: writes whose failure is a `SecurityError`, and two
// lenient readers for callers that treat every problem as absence.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brivel/platform/secret_store.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::security {

// `save_secret`; a failure becomes `SecurityError::Store` with the platform error's display text.
[[nodiscard]] std::expected<void, SecurityError> store_secret(const platform::SecretFileStore& store,
                                                              std::string_view key,
                                                              std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<void, SecurityError> store_secret(const platform::SecretFileStore& store,
                                                              std::string_view key, std::string_view value);

// The loaded value, or nothing when it was absent or could not be loaded (the error is dropped).
std::optional<platform::SecretValue> secret_ok_or_none(
    std::expected<std::optional<platform::SecretValue>, platform::WindowsPlatformError> loaded);

// The value as text, or nothing when it is not valid UTF-8.
std::optional<std::string> utf8_ok_or_none(platform::SecretValue value);

}  // namespace brivel::security
