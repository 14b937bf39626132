/*
 * Implements the lock, sign-in and connection password commands and their JSON forms. Sign-in and
 * login changes run on the blocking pool through `run_login_work`, which turns an escaped
 * exception into a logged panic and `task_join_failed_text`. `this_pc` and the two connection
 * password commands first require the app to be unlocked and then read or write the secret store.
 * `lock_state` reads the lock flag and compares the stored login with the default one.
 */
#include "brivel/app/commands/session_commands.hpp"

#include <exception>
#include <source_location>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/state/device_id.hpp"
#include "brivel/app/state/this_pc.hpp"
#include "brivel/async/run_blocking.hpp"
#include "brivel/log/panic.hpp"
#include "brivel/security/app_login.hpp"
#include "brivel/security/pin.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_access.hpp"
#include "brivel/security/secret_keys.hpp"

namespace brivel::app::commands {
namespace {

using Outcome = std::expected<void, std::string>;

// Runs a login operation on the blocking pool. An exception escaping it is logged as a panic and answered
// with `task_join_failed_text`.
template <typename F>
boost::asio::awaitable<Outcome> run_login_work(boost::asio::thread_pool& pool, F work,
                                               std::source_location where = std::source_location::current()) {
    std::exception_ptr failure;
    try {
        // A successful or failed `Outcome` from the work is returned as it is. Only an exception
        // reaches the lines below.
        co_return co_await async::run_blocking(pool, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    // `where` is the caller's location, filled in by the default argument, so the log names the
    // command that ran the work.
    log::log_escaped_exception(where, failure);
    co_return std::unexpected(std::string(task_join_failed_text));
}

}  // namespace

nlohmann::ordered_json lock_state_json(const LockState& lock_state) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["edition"] = lock_state.edition;
    value["locked"] = lock_state.locked;
    value["defaultLogin"] = lock_state.default_login;
    return value;
}

nlohmann::ordered_json this_pc_json(const ThisPc& this_pc) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["deviceId"] = this_pc.device_id;
    value["connectionPassword"] = this_pc.connection_password;
    value["name"] = this_pc.name;
    value["connected"] = this_pc.connected;
    return value;
}

std::expected<LockState, std::string> lock_state(AppState& state) {
    const bool locked = state.locked.load();
    auto login = security::load_app_login(state.secrets);
    if (!login) return std::unexpected(login.error().display());
    // `defaultLogin` is true when the stored login's password hash equals the default login's
    // hash.
    const bool default_login = login->password_hash == security::default_app_login().password_hash;
    return LockState{edition_name, locked, default_login};
}

boost::asio::awaitable<Outcome> sign_in(AppState& state, boost::asio::thread_pool& pool, std::string user_name,
                                        std::string password) {
    // `sign_in` returns the awaitable of `run_login_work`, which owns this lambda. The moved
    // strings therefore live until the pool runs it, while `state` is held by reference and must
    // outlive the work.
    auto work = [&state, user_name = std::move(user_name), password = std::move(password)] {
        return sign_in_task(state, user_name, password);
    };
    return run_login_work(pool, std::move(work));
}

Outcome lock() {
    return {};
}

boost::asio::awaitable<Outcome> change_login(boost::asio::thread_pool& pool, std::string current_password,
                                             std::string user_name, std::string new_password) {
    // Everything the work needs is moved into the lambda, so it touches no app state on the pool.
    auto work = [current_password = std::move(current_password), user_name = std::move(user_name),
                 new_password = std::move(new_password)] {
        return security::change_login_task(current_password, user_name, new_password);
    };
    return run_login_work(pool, std::move(work));
}

Outcome login_name() {
    return std::unexpected(std::string(security::admin_only_text));
}

std::expected<ThisPc, std::string> this_pc(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    // Loads the permanent password, or creates it when none exists, so a first view of this PC
    // already shows one.
    auto password = security::load_or_create_permanent_password(state.secrets);
    if (!password) return std::unexpected(password.error().display());
    const auto id = security::stored_device_id(state.secrets);
    // The device ID is empty text when none is stored. `connected` is true when a signaling
    // connection is current.
    return ThisPc{id ? format_device_id(*id) : std::string(), std::move(*password), this_pc_name(),
                  current_signaling_connection(state) != nullptr};
}

Outcome new_connection_password(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    auto created = security::create_permanent_password(state.secrets);
    if (!created) return std::unexpected(created.error().display());
    return {};
}

Outcome set_connection_password(AppState& state, std::string_view typed) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    const auto digits = security::normalize_pin(typed);
    // Text that does not normalize as a PIN answers the display text of `SecurityError::BadPin`.
    if (!digits) return std::unexpected(security::SecurityError(security::SecurityError::BadPin{}).display());
    // The normalized digits, not the typed text, are what gets stored.
    auto stored = security::store_secret(state.secrets, security::permanent_password_key, *digits);
    if (!stored) return std::unexpected(stored.error().display());
    return {};
}

}  // namespace brivel::app::commands
