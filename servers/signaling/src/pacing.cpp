/*
 * Rate-limits by token bucket. A bucket starts full at its first take, earns one token per
 * interval and never holds more than burst; take spends a token or refuses at zero. PacingTable
 * keeps one bucket per key under a shared pace and refuses new keys once max_entries_ is still
 * reached after a possible sweep.
 */
#include "brivel/signaling_server/pacing.hpp"

#include "sweep_due.hpp"

namespace brivel::signaling_server {

std::size_t TokenBucket::earned(const Pace& pace, Clock::time_point now) const {
    // A zero or negative interval refills the bucket at once, so take never refuses.
    if (pace.interval <= Clock::duration::zero()) return pace.burst;
    return static_cast<std::size_t>((now - refilled_) / pace.interval);
}

bool TokenBucket::take(const Pace& pace, Clock::time_point now) {
    if (!used_) {
        used_ = true;
        tokens_ = pace.burst;
        refilled_ = now;
    }
    // One token is earned per interval since the last refill; a full bucket earns nothing more.
    const std::size_t more = earned(pace, now);
    if (tokens_ + more >= pace.burst) {
        tokens_ = pace.burst;
        refilled_ = now;
    } else {
        tokens_ += more;
        // Only whole intervals are credited and the remainder is kept: with a 100 ms interval, 250
        // ms gives 2 tokens and moves refilled_ on by 200 ms, so 50 ms counts toward the next
        // token.
        refilled_ += pace.interval * more;
    }
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
}

bool TokenBucket::full(const Pace& pace, Clock::time_point now) const {
    return !used_ || tokens_ + earned(pace, now) >= pace.burst;
}

bool PacingTable::take(const std::string& key, Clock::time_point now) {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        const bool at_capacity = buckets_.size() >= max_entries_;
        if (sweep_due(swept_, now, at_capacity)) sweep(now);
        if (buckets_.size() >= max_entries_) return false;
        it = buckets_.emplace(key, TokenBucket{}).first;
    }
    return it->second.take(pace_, now);
}

void PacingTable::sweep(Clock::time_point now) {
    swept_ = now;
    // A bucket that would be full by now behaves exactly like a new one, so dropping it changes no
    // answer.
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(pace_, now); });
}

}  // namespace brivel::signaling_server
