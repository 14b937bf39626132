/*
 * Reads the app login from the secret store and checks a typed user name and password against it,
 * falling back to a default login when nothing is stored. load_app_login feeds both
 * stored_login_name and verify_app_login. sign_in_task wraps verify_app_login in the shared
 * LoginBackoff: it refuses during a lockout, records each outcome and clears the shared locked
 * flag on success. ensure_unlocked tests that same flag, and change_login_task refuses every
 * request with the admin-only text.
 */
#include "brivel/security/app_login.hpp"

#include <algorithm>
#include <cstdlib>

#include "app_login_password.hpp"
#include "brivel/log/log.hpp"
#include "brivel/platform/utf8.hpp"
#include "brivel/security/secret_keys.hpp"

namespace brivel::security {
namespace {

// The program's own default login: password "ruzuror-login".
constexpr std::string_view built_in_user_name = "ruzurorowner";
constexpr std::string_view built_in_password_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$bnzAlhi1PVDRlPnj3Pr34g$WFdVRntN8trNJuJHw+eMEOW4jjZZQs2GXsgfknEHWXE";

constexpr std::string_view state_log_target = "brivel_durezud_lib::state";

// An unset variable and one set to the empty string both give the fallback, so the environment
// cannot blank out a default part.
std::string variable_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::string(fallback);
    return value;
}

}  // namespace

// Each part is chosen on its own: setting only the user variable keeps the built-in password hash.
AppLogin default_app_login() {
    return AppLogin{variable_or(default_login_user_variable, built_in_user_name),
                    variable_or(default_login_hash_variable, built_in_password_hash)};
}

std::expected<AppLogin, SecurityError> load_app_login(const platform::SecretFileStore& store) {
    auto loaded = platform::load_secret(store, app_login_key);
    if (!loaded) return std::unexpected(SecurityError::from_platform(loaded.error()));
    // A missing entry and an empty one both mean no login was saved, so the default applies; a
    // store read error is returned instead, not replaced by the default.
    if (!*loaded || (*loaded)->empty()) return default_app_login();
    const std::string text((*loaded)->begin(), (*loaded)->end());
    if (!platform::is_valid_utf8(text)) return std::unexpected(SecurityError::Store{std::string(login_not_text_text)});
    const auto line_feed = text.find('\n');
    // Only the first line feed splits, so "owner\nHASH" gives user "owner" and everything after
    // the line feed as the hash.
    if (line_feed == std::string::npos) return std::unexpected(SecurityError::Store{std::string(login_damaged_text)});
    return AppLogin{text.substr(0, line_feed), text.substr(line_feed + 1)};
}

std::expected<std::string, SecurityError> stored_login_name(const platform::SecretFileStore& store) {
    auto login = load_app_login(store);
    if (!login) return std::unexpected(std::move(login.error()));
    return std::move(login->user_name);
}

// The hash is checked before the name. The typed name is trimmed of white space before the exact
// comparison; the stored name is not trimmed.
std::expected<bool, SecurityError> verify_app_login(const platform::SecretFileStore& store, std::string_view user_name,
                                                    std::string_view password) {
    auto login = load_app_login(store);
    if (!login) return std::unexpected(std::move(login.error()));
    auto verified = verify_password_hash(login->password_hash, password);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) return false;
    return platform::trim_white_space(user_name) == login->user_name;
}

std::expected<void, std::string> sign_in_task(const platform::SecretFileStore& store, LoginBackoff& backoff,
                                              std::atomic<bool>& locked, std::string_view user_name,
                                              std::string_view password) {
    {
        // The backoff is held only around the check and around the recording, not while
        // verify_app_login computes the hash; a lockout refuses before the password is looked at,
        // so attempts during the wait are not counted.
        auto held = backoff.lock();
        if (!held) return std::unexpected(std::string(held.error().display()));
        if (auto allowed = held->check({}); !allowed) return std::unexpected(allowed.error().display());
    }
    auto verified = verify_app_login(store, user_name, password);
    // A store or hash error returns its text without touching the backoff, so it counts neither as
    // a failure nor as a success.
    if (!verified) return std::unexpected(verified.error().display());
    {
        auto held = backoff.lock();
        if (!held) return std::unexpected(std::string(held.error().display()));
        if (*verified) {
            held->clear({});
        } else {
            held->record_failure({});
        }
    }
    if (!*verified) return std::unexpected(std::string(wrong_login_text));
    // exchange returns the old value, so the change is logged only when the app really was locked.
    if (locked.exchange(false)) log::info(state_log_target, "app lock changed", {log::shown("locked", false)});
    return {};
}

std::expected<void, std::string> change_login_task(std::string_view, std::string_view, std::string_view) {
    return std::unexpected(std::string(admin_only_text));
}

std::expected<void, std::string> ensure_unlocked(const std::atomic<bool>& locked) {
    if (locked.load()) return std::unexpected(std::string(sign_in_first_text));
    return {};
}

}  // namespace brivel::security
