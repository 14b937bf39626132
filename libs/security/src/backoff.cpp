/*
 * Computes an exponential backoff after failed sign-in attempts. backoff_wait gives the wait after
 * a run of failures, and check_failure_record refuses until that wait has passed. count_failure
 * extends the run or restarts it. A run whose last failure is backoff_window or more in the past
 * is treated as over.
 */
#include "brivel/security/backoff.hpp"

#include <algorithm>
#include <limits>

namespace brivel::security {
namespace {

using std::chrono::seconds;

// The time since `since`, never below zero.
async::Clock::duration elapsed_since(async::Clock::time_point since, async::Clock::time_point now) {
    return std::max(now - since, async::Clock::duration::zero());
}

seconds whole_seconds(async::Clock::duration duration) {
    return std::chrono::floor<seconds>(duration);
}

}  // namespace

seconds backoff_wait(std::uint32_t failures) {
    // The wait doubles with each failure: 1 failure gives 1s and 3 give 4s. From 17 failures the
    // exponent stays at 16, and backoff_cap bounds the result.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    return std::min(seconds(std::int64_t{1} << exponent), backoff_cap);
}

std::expected<void, SecurityError> check_failure_record(const FailureRecord& record, async::Clock::time_point now) {
    if (record.failures == 0) return {};
    const auto elapsed = elapsed_since(record.last_failure, now);
    if (whole_seconds(elapsed) >= backoff_window) return {};
    const seconds wait = backoff_wait(record.failures);
    if (whole_seconds(elapsed) >= wait) return {};
    // With 3 failures and 2.7s elapsed, the 2 whole seconds are below the 4s wait, and the floor
    // of 1.3s gives a retry_after_secs of 1.
    const auto remaining = whole_seconds(wait - elapsed);
    return std::unexpected(SecurityError::LockedOut{static_cast<std::uint64_t>(remaining.count())});
}

void count_failure(FailureRecord& record, async::Clock::time_point now) {
    if (whole_seconds(elapsed_since(record.last_failure, now)) < backoff_window) {
        // The counter stops at its maximum instead of wrapping back to zero.
        if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
    } else {
        record.failures = 1;
    }
    record.last_failure = now;
}

bool is_lockout_text(std::string_view text) {
    return text.starts_with(lockout_text_prefix);
}

}  // namespace brivel::security
