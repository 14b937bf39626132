// Opening, registering and keeping the one signaling connection of the program. The slot in `AppState` holds
// the current client; `ensure_signaling` fills it, `current_signaling_connection` peeks at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/signaling/signaling_app.hpp"
#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/signaling/signaling_error.hpp"
#include "brivel/app/state/app_state.hpp"

namespace brivel::app {

inline constexpr std::string_view signaling_url_variable = "BRIVEL_SIGNALING_URL";
inline constexpr std::string_view default_signaling_url = "wss://signal.brivel-ruzuror.net/ws";

// The value of "BRIVEL_SIGNALING_URL" when it is set to valid UTF-8 (an empty value too), else the
// built-in address.
std::string signaling_url();

// The live client; when there is none, connects and registers a new one within the connect limit, stores
// the registered ID, puts the client into the slot and starts its heartbeat. Concurrent callers wait for the
// slot lock and then share the result. On an error the slot keeps what it held.
boost::asio::awaitable<std::expected<std::shared_ptr<SignalingClient>, SignalingError>> ensure_signaling(
    AppState& state, const SignalingApp& app);

// The live client in the slot, or none: also none while a connection attempt holds the slot. Never waits.
std::shared_ptr<SignalingClient> current_signaling_connection(AppState& state);

// Opens the connection, sends `Register` with the known ID and reads until `Registered`; then starts the
// reader task. Everything must be done by `deadline`: past it the connection is closed and the attempt fails.
boost::asio::awaitable<std::expected<SignalingParts, SignalingError>> durezud_and_register(
    std::string_view address, std::optional<std::uint64_t> known_id, const SignalingApp& app,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace brivel::app
