/*
 * Limits incoming sign-ins two ways: a window shared by all senders caps attempts within
 * sign_in_window_life, and a per-sender backoff refuses a sender with recorded failures.
 * admit_incoming_sign_in counts each admitted attempt as a failure up front and returns its
 * number. settle_incoming_sign_in clears the sender's backoff and drops that attempt from the
 * window.
 */
#include "brivel/app/receive/incoming_sign_in_policy.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace brivel::app {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

seconds whole_seconds(async::Clock::duration age) {
    return duration_cast<seconds>(age);
}

auto lock_backoff_or_throw(AppState& state) {
    auto locked = lock_sender_backoff(state);
    // A poisoned backoff lock is thrown as a logic error, not returned as a sign-in refusal.
    if (!locked) throw std::logic_error(std::string(security::BackoffPoisoned::text));
    return std::move(*locked);
}

// Drops the attempts whose age in whole seconds has reached the window's life.
void drop_expired(SignInWindow& window, async::Clock::time_point now) {
    while (!window.attempts.empty() && whole_seconds(now - window.attempts.front().time) >= sign_in_window_life) {
        window.attempts.pop_front();
    }
}

}  // namespace

std::expected<std::uint64_t, security::SecurityError> admit_incoming_sign_in(AppState& state, std::uint64_t from) {
    auto window = state.sign_in_window.lock_anyway();
    const auto now = state.clock.now();
    drop_expired(*window, now);
    if (window->attempts.size() >= sign_in_window_limit) {
        const auto age = now - window->attempts.front().time;
        // Truncated seconds until the oldest attempt expires: a life of 60 s and an age of 12.5 s
        // report 47.
        const auto left = whole_seconds(sign_in_window_life - age);
        return std::unexpected(security::SecurityError::LockedOut{static_cast<std::uint64_t>(left.count())});
    }
    {
        auto backoff = lock_backoff_or_throw(state);
        if (auto allowed = backoff.check(from); !allowed) return std::unexpected(std::move(allowed.error()));
    }
    // Counted as a failure before the sign-in runs, so an attempt that is never settled still
    // weighs on the sender.
    lock_backoff_or_throw(state).record_failure(from);
    const std::uint64_t number = ++window->last_attempt_number;
    window->attempts.push_back(SignInAttempt{now, number});
    return number;
}

void settle_incoming_sign_in(AppState& state, std::uint64_t from, std::uint64_t attempt) {
    lock_backoff_or_throw(state).clear(from);
    auto window = state.sign_in_window.lock_anyway();
    std::erase_if(window->attempts, [&](const SignInAttempt& entry) { return entry.number == attempt; });
}

}  // namespace brivel::app
