// Keeps a steady stream of datagrams, or a flood of bad input, from filling the log: at most one line per
// interval for one kind of line, the next line allowed telling how many like it were left out since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brivel::log {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // The number of lines left out before this one when this one may be written, else nullopt.
    std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
        if (last_ && now - *last_ < interval_) {
            ++left_out_;
            return std::nullopt;
        }
        last_ = now;
        auto left_out = left_out_;
        left_out_ = 0;
        return left_out;
    }

    // The lines left out since the last one admitted: what no line has told yet.
    std::uint64_t left_out() const { return left_out_; }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    std::uint64_t left_out_ = 0;
};

}  // namespace brivel::log
