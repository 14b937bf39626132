// A monotonic clock behind a small interface, so that code measuring waits (back-offs, sign-in windows,
// rate meters) can be driven by tests without sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace brivel::async {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

// The system's steady clock.
class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process's one steady clock, for every owner that is not handed another clock.
const Clock& steady_clock();

// A clock that moves only when told to. It starts well past the clock's epoch, so that subtracting an hour
// or a day from its first reading stays meaningful. Safe to read and advance from several threads.
class ManualClock final : public Clock {
public:
    static constexpr auto start = std::chrono::hours(24 * 365);

    time_point now() const override { return time_point(duration(ticks_.load())); }
    void advance(duration step) { ticks_.fetch_add(step.count()); }

private:
    std::atomic<duration::rep> ticks_{std::chrono::duration_cast<duration>(start).count()};
};

}  // namespace brivel::async
