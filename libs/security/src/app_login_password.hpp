// Checking a typed password against an Argon2 password hash in the PHC string format.
#pragma once

#include <expected>
#include <string_view>

#include "brivel/security/security_error.hpp"

namespace brivel::security {

// Whether the password verifies under the algorithm, version and parameters the PHC string names.
// `Hash` when the string is not a PHC string; any failure to verify (a wrong password, another algorithm,
// parameters Argon2 cannot use) is false.
[[nodiscard]] std::expected<bool, SecurityError> verify_password_hash(std::string_view phc, std::string_view password);

}  // namespace brivel::security
