// Turns byte counts into a speed, and lets progress be written at most about every 300 ms (always once the
// count has reached the total).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brivel::transfer {

class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds min_interval{300};

    // Starts (or starts again) at `done` bytes, with no speed yet.
    void start(std::uint64_t done, Clock::time_point now);
    bool started() const { return last_time_.has_value(); }

    // The speed in bytes per second when this update is to be written: the count has reached the total, or
    // 300 ms have passed since the last written update. Nothing (and nothing changes) otherwise. A meter that
    // was not started starts here at `done`.
    std::optional<std::uint64_t> update(std::uint64_t done, std::uint64_t total, Clock::time_point now);
    std::optional<std::uint64_t> update(std::uint64_t done, std::uint64_t total) {
        return update(done, total, Clock::now());
    }

    std::uint64_t bytes_per_second() const { return bytes_per_second_; }

private:
    std::uint64_t last_done_ = 0;
    std::uint64_t bytes_per_second_ = 0;
    std::optional<Clock::time_point> last_time_;
};

}  // namespace brivel::transfer
