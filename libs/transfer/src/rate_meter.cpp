/*
 * Measures a transfer's speed in bytes per second. start records a baseline, and each update
 * measures the bytes done since the last report against the time since then. It blends that with
 * the previous rate and reports no more often than min_interval, except once the work is done.
 */
#include "brivel/transfer/rate_meter.hpp"

#include <algorithm>
#include <limits>

namespace brivel::transfer {
namespace {

constexpr double min_seconds = 0.001;

// A non-negative rate as a whole number, saturating at the largest value.
std::uint64_t truncate_rate(double rate) {
    // Written as a negated comparison so that NaN as well as zero and negative rates give 0.
    if (!(rate > 0)) return 0;
    // A double at or above 2^64 cannot be converted to a 64-bit integer, so such rates saturate
    // instead of being cast.
    if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

// floor((a + b) / 2) without overflow.
std::uint64_t average(std::uint64_t a, std::uint64_t b) {
    // Halving each term first avoids the sum overflowing; the last term adds back the carry when
    // both are odd, e.g. 3 and 5 give 1 + 2 + 1 = 4.
    return a / 2 + b / 2 + (a & b & 1);
}

}  // namespace

void RateMeter::start(std::uint64_t done, Clock::time_point now) {
    last_done_ = done;
    bytes_per_second_ = 0;
    last_time_ = now;
}

std::optional<std::uint64_t> RateMeter::update(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    if (!last_time_) start(done, now);
    const auto elapsed = now - *last_time_;
    // Reports are throttled only while unfinished, so the update that reaches total always returns
    // a rate.
    if (done < total && elapsed < min_interval) return std::nullopt;

    const std::uint64_t delta = done > last_done_ ? done - last_done_ : 0;
    // Clamped to a millisecond so an update in the same instant does not divide by zero: 1000
    // bytes in 0 s gives 1,000,000.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), min_seconds);
    const std::uint64_t rate = truncate_rate(static_cast<double>(delta) / seconds);
    // A zero rate means no reading yet, so the new one is taken as it is; later readings are
    // averaged with the old one, e.g. 100 then 300 gives 200.
    bytes_per_second_ = bytes_per_second_ == 0 ? rate : average(rate, bytes_per_second_);
    last_time_ = now;
    last_done_ = done;
    return bytes_per_second_;
}

}  // namespace brivel::transfer
