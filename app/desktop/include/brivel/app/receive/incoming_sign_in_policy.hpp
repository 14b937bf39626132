// Who may try to sign in to this PC: at most 20 attempts from any senders within 600 s (the sign-in window),
// and each sender after its failures only once its back-off has passed. An attempt that is let in counts as
// a failure in advance; a successful sign-in takes that back again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "brivel/app/state/app_state.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::app {

// How long an attempt stays in the window; also the base of the window's lock-out time.
inline constexpr std::chrono::seconds sign_in_window_life{600};
// Attempts in the window that lock incoming sign-ins out.
inline constexpr std::size_t sign_in_window_limit = 20;

// Lets the attempt of `from` in and returns its number in the window, or refuses it with `LockedOut` (the
// window is full, or the sender must still wait), recording nothing. Letting it in records a failure for
// `from` and adds the attempt to the window. Takes the window's lock and, while holding it, the back-off's.
// A broken back-off lock throws ("backoff mutex poisoned").
[[nodiscard]] std::expected<std::uint64_t, security::SecurityError> admit_incoming_sign_in(AppState& state,
                                                                                           std::uint64_t from);

// After a successful sign-in: clears the back-off of `from`, then removes the attempt from the window (one
// lock after the other).
void settle_incoming_sign_in(AppState& state, std::uint64_t from, std::uint64_t attempt);

}  // namespace brivel::app
