// The failed-attempt back-off: after each failure within an hour of the previous one, the next attempt must
// wait twice as long (1 s, 2 s, 4 s ... at most 300 s). Keyed by whatever identifies the one trying: a PC ID
// for incoming sign-ins, nothing for the app login.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <variant>

#include "brivel/async/clock.hpp"
#include "brivel/async/guarded.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::security {

// A failure older than this no longer holds anything back, and the next failure starts a new count.
inline constexpr std::chrono::seconds backoff_window{3600};
inline constexpr std::chrono::seconds backoff_cap{300};

struct FailureRecord {
    async::Clock::time_point last_failure;
    std::uint32_t failures = 0;  // in the current run; stays at the maximum once reached
};

// The wait after `failures` failures (at least 1): 2^min(failures - 1, 16) s, at most 300 s.
std::chrono::seconds backoff_wait(std::uint32_t failures);

// Whether an attempt may go ahead at `now`: `LockedOut` with the whole seconds still to wait otherwise.
[[nodiscard]] std::expected<void, SecurityError> check_failure_record(const FailureRecord& record,
                                                                      async::Clock::time_point now);

// Counts a failure at `now`: one more within the window, else a new count of 1.
void count_failure(FailureRecord& record, async::Clock::time_point now);

// Taking a back-off whose previous holder ended abnormally.
struct BackoffPoisoned {
    static constexpr std::string_view text = "backoff mutex poisoned";
    std::string_view display() const { return text; }
};

template <typename Key>
class Backoff {
public:
    using Records = std::map<Key, FailureRecord>;

    // The back-off while its lock is held.
    class Locked {
    public:
        // Nothing, or `LockedOut` while the key must still wait.
        [[nodiscard]] std::expected<void, SecurityError> check(const Key& key) const {
            auto it = records_->find(key);
            if (it == records_->end()) return {};
            return check_failure_record(it->second, clock_->now());
        }
        void record_failure(const Key& key) {
            const auto now = clock_->now();
            auto [it, created] = records_->try_emplace(key, FailureRecord{now, 0});
            count_failure(it->second, now);
        }
        void clear(const Key& key) { records_->erase(key); }

    private:
        friend class Backoff;
        Locked(typename async::Guarded<Records>::Lock records, const async::Clock& clock)
            : records_(std::move(records)), clock_(&clock) {}

        typename async::Guarded<Records>::Lock records_;
        const async::Clock* clock_;
    };

    explicit Backoff(const async::Clock& clock = async::steady_clock()) : clock_(&clock) {}

    [[nodiscard]] std::expected<Locked, BackoffPoisoned> lock() {
        auto records = records_.lock();
        if (!records) return std::unexpected(BackoffPoisoned{});
        return Locked(std::move(*records), *clock_);
    }

private:
    async::Guarded<Records> records_;
    const async::Clock* clock_;
};

// One record for every attempt at the app login.
using LoginBackoff = Backoff<std::monostate>;
// One record per sending PC, by its ID.
using SenderBackoff = Backoff<std::uint64_t>;

// Whether a text that came back from another PC is a lockout: it begins with "too many failed attempts"
// (case-sensitive).
bool is_lockout_text(std::string_view text);

}  // namespace brivel::security
