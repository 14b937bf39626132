// Keeps a flood of bad input from flooding the log: at most one line per interval for one kind of event,
// the line telling how many like it were left out since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brivel::relay_server {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // The number of events left out before this one when this one may be logged, else nullopt.
    std::optional<std::uint64_t> admit(Clock::time_point now) {
        if (last_ && now - *last_ < interval_) {
            ++suppressed_;
            return std::nullopt;
        }
        last_ = now;
        auto left_out = suppressed_;
        suppressed_ = 0;
        return left_out;
    }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    std::uint64_t suppressed_ = 0;
};

}  // namespace brivel::relay_server
