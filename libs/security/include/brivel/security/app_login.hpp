// The app login: a user name and an Argon2 password hash kept in the secret store as "{user}\n{PHC string}",
// or the built-in default login when none is stored; the sign-in with its back-off; the lock flag's guard.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "brivel/platform/secret_store.hpp"
#include "brivel/security/backoff.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::security {

inline constexpr std::string_view admin_only_text = "only the admin app can do that";
inline constexpr std::string_view sign_in_first_text = "sign in first";
inline constexpr std::string_view wrong_login_text = "wrong username or password";
inline constexpr std::string_view login_not_text_text = "stored login is not valid text";
inline constexpr std::string_view login_damaged_text = "stored login is damaged";

// The built-in default login, used while no login is stored. The owner can replace either half with these
// variables (a non-empty value counts); the program's own values apply otherwise.
inline constexpr const char* default_login_user_variable = "BRIVEL_DEFAULT_LOGIN_USER";
inline constexpr const char* default_login_hash_variable = "BRIVEL_DEFAULT_LOGIN_HASH";

struct AppLogin {
    std::string user_name;
    std::string password_hash;  // a PHC string
};

// The login in force: the default when none is stored.
AppLogin default_app_login();

// The stored login, or the default when it is absent or empty. `Store` when the store cannot be read, the
// value is not UTF-8 ("stored login is not valid text") or has no line feed ("stored login is damaged").
[[nodiscard]] std::expected<AppLogin, SecurityError> load_app_login(const platform::SecretFileStore& store);

// The user name of `load_app_login`.
[[nodiscard]] std::expected<std::string, SecurityError> stored_login_name(const platform::SecretFileStore& store);

// Whether the typed password verifies against the stored hash (any Argon2 variant the PHC string names)
// and the typed user name, without surrounding Unicode white space, equals the stored one exactly.
// `Hash` when the PHC string cannot be parsed.
[[nodiscard]] std::expected<bool, SecurityError> verify_app_login(const platform::SecretFileStore& store,
                                                                  std::string_view user_name,
                                                                  std::string_view password);

// The work of the sign-in command (a long computation: run it on the blocking pool). Refused while the
// back-off holds; a wrong login counts as a failure, a store or hash problem does not. On success the
// back-off is cleared and the app unlocked. The error is the text for the interface.
[[nodiscard]] std::expected<void, std::string> sign_in_task(const platform::SecretFileStore& store,
                                                            LoginBackoff& backoff, std::atomic<bool>& locked,
                                                            std::string_view user_name, std::string_view password);

// The work of the login change, which only the admin edition does.
[[nodiscard]] std::expected<void, std::string> change_login_task(std::string_view current_password,
                                                                 std::string_view user_name,
                                                                 std::string_view new_password);

// The guard of the commands that need a signed-in user: "sign in first" while locked.
[[nodiscard]] std::expected<void, std::string> ensure_unlocked(const std::atomic<bool>& locked);

}  // namespace brivel::security
