// The wall clock that stamps log records and decides which day's log file they go to. Tests hand the
// pipeline a clock they set, so that midnight can be crossed without waiting for it.
#pragma once

#include <atomic>
#include <chrono>

namespace brivel::log {

class WallClock {
public:
    using time_point = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;
    virtual time_point now() const = 0;
};

// The system's clock.
class SystemWallClock final : public WallClock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};

// A clock that reads what it was last set to. Safe to read and set from several threads.
class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(time_point start) : ticks_(start.time_since_epoch().count()) {}

    time_point now() const override { return time_point(time_point::duration(ticks_.load())); }
    void set(time_point time) { ticks_.store(time.time_since_epoch().count()); }

private:
    std::atomic<time_point::rep> ticks_;
};

}  // namespace brivel::log
