// The commands of the app lock, the sign-in and this PC's connection password.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "brivel/app/state/app_state.hpp"

namespace brivel::app::commands {

inline constexpr std::string_view edition_name = "client";
// A blocking task that ended abnormally instead of returning.
inline constexpr std::string_view task_join_failed_text = "the command's task could not be joined";

// The answer of `lock_state`.
struct LockState {
    std::string_view edition = edition_name;
    bool locked = false;
    bool default_login = false;  // the login in force is the built-in one
};
nlohmann::ordered_json lock_state_json(const LockState& lock_state);

// The answer of `this_pc`.
struct ThisPc {
    std::string device_id;  // grouped, or empty when this PC has no ID yet
    std::string connection_password;
    std::string name;
    bool connected = false;
};
nlohmann::ordered_json this_pc_json(const ThisPc& this_pc);

[[nodiscard]] std::expected<LockState, std::string> lock_state(AppState& state);

// Checks the login on the blocking pool; success unlocks the app.
boost::asio::awaitable<std::expected<void, std::string>> sign_in(AppState& state, boost::asio::thread_pool& pool,
                                                                 std::string user_name, std::string password);

// Nothing sets the lock in this edition.
[[nodiscard]] std::expected<void, std::string> lock();

// Only the admin edition changes the login.
boost::asio::awaitable<std::expected<void, std::string>> change_login(boost::asio::thread_pool& pool,
                                                                      std::string current_password,
                                                                      std::string user_name, std::string new_password);
[[nodiscard]] std::expected<void, std::string> login_name();

// This PC's ID, connection password (created when none is usable), name and whether a live signaling
// connection is at hand; never waits.
[[nodiscard]] std::expected<ThisPc, std::string> this_pc(AppState& state);

// Eight new random digits replace the connection password.
[[nodiscard]] std::expected<void, std::string> new_connection_password(AppState& state);

// The typed number, without white space and "-", replaces the connection password.
[[nodiscard]] std::expected<void, std::string> set_connection_password(AppState& state, std::string_view typed);

}  // namespace brivel::app::commands
