// IDs whose holder has gone, each kept for a while for the source (IPv4 address or IPv6 /64) it was held from.
// A PC whose connection broke nearly always comes back from the address it left from, so a newcomer from
// there gets the ID at once, and one from elsewhere waits until the time is up. Not thread-safe: the hub
// keeps it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace brivel::signaling_server {

class KeptIds {
public:
    using Clock = std::chrono::steady_clock;

    // A source keeps at most `max_per_source` IDs at once (as many as it may have connections, so that an office
    // whose every PC drops at once keeps them all), and the table at most `max_entries`. An ID beyond either is
    // not kept: its next newcomer gets it, wherever it comes from.
    KeptIds(Clock::duration keep_for, std::size_t max_per_source, std::size_t max_entries)
        : keep_for_(keep_for), max_per_source_(max_per_source), max_entries_(max_entries) {}

    // The holder of `id`, connected from `source`, has gone.
    void keep(std::uint64_t id, const std::string& source, Clock::time_point now);
    // The source `id` is kept for, or null when it is not kept.
    const std::string* kept_for(std::uint64_t id, Clock::time_point now) const;
    // `id` has a holder again.
    void release(std::uint64_t id);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string source;
        Clock::time_point until;
    };

    void erase(std::unordered_map<std::uint64_t, Entry>::iterator entry);
    void sweep(Clock::time_point now);

    Clock::duration keep_for_;
    std::size_t max_per_source_;
    std::size_t max_entries_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_source_;
    Clock::time_point swept_{};
};

}  // namespace brivel::signaling_server
