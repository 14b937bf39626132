// Token buckets that pace requests: one per connection for what a connection may ask, and tables of them by
// key for sources that outlive a connection (an address, an address and a target). Not thread-safe: the hub
// keeps them under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "brivel/signaling_server/server_limits.hpp"

namespace brivel::signaling_server {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Takes one token when there is one. A bucket never used before is full.
    bool take(const Pace& pace, Clock::time_point now);
    // Whether the bucket has refilled by `now`, so that it says nothing a new one would not.
    bool full(const Pace& pace, Clock::time_point now) const;

private:
    std::size_t earned(const Pace& pace, Clock::time_point now) const;

    std::size_t tokens_ = 0;
    Clock::time_point refilled_{};
    bool used_ = false;
};

// One bucket per key, at most `max_entries` of them. A full bucket is the same as none, so buckets are
// dropped once they have refilled; while the table holds `max_entries` buckets that have not, a new key is
// refused rather than let through unpaced.
class PacingTable {
public:
    using Clock = TokenBucket::Clock;

    PacingTable(Pace pace, std::size_t max_entries) : pace_(pace), max_entries_(max_entries) {}

    bool take(const std::string& key, Clock::time_point now);
    std::size_t size() const { return buckets_.size(); }

private:
    void sweep(Clock::time_point now);

    Pace pace_;
    std::size_t max_entries_;
    std::unordered_map<std::string, TokenBucket> buckets_;
    Clock::time_point swept_{};
};

}  // namespace brivel::signaling_server
