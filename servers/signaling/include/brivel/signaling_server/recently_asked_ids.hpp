// The IDs each source (an IPv4 address or IPv6 /64) has asked about lately, in `Presence` or as the known ID of
// a `Register`, so that what one source learns about which IDs are online is paced in distinct IDs rather than
// in requests.
//
// An ID the source's table does not remember is charged to it, and a source holds at most `max_per_source`
// charges. An ID is remembered, and its charge held, from the last time it was asked until one to two windows
// later; asked again meanwhile, by any of the source's PCs, it costs nothing.
//
// So within any window a source learns at most `max_per_source` IDs it had not asked about before, over however
// many connections, while the PCs of an office behind one address, polling the same places every 10 s, are
// answered as long as their places together are fewer and the table has room to remember them.
//
// Room: the table holds `max_total` IDs, each source's own bookkeeping counting as `source_cost` more, so its
// size bounds its memory whatever the mix of sources; each source keeps one sorted array of its IDs, released as
// they age. A full table takes room for a newcomer from the sources that remember the most, so a source that asks
// about fewer IDs than the others keeps them, until a crowd has trimmed the others down to its size. A trimmed
// source keeps its charges, and what it lost costs again. Only when every source is down to one ID are whole
// sources dropped, those holding a single charge. So a table full of sources that hold two charges each (with the
// default sizes 2,000,000 / (16 + 1), some 117,650 sources that asked two IDs each) has nothing to free: every
// question with an ID not remembered, an office's trimmed IDs included, is refused until their IDs age out, up to
// two windows after they were asked.
// Not thread-safe: the hub keeps it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivel::signaling_server {

class RecentlyAskedIds {
public:
    using Clock = std::chrono::steady_clock;

    // Room a source takes for its own bookkeeping (its entry in the map of sources, its name and counts), in
    // remembered IDs.
    static constexpr std::size_t default_source_cost = 16;

    // At most `max_total` IDs are remembered for all sources together, each source counted as `source_cost` IDs
    // more.
    RecentlyAskedIds(std::size_t max_per_source, Clock::duration window, std::size_t max_total,
                     std::size_t source_cost = default_source_cost)
        : max_per_source_(max_per_source), window_(window), max_total_(max_total), source_cost_(source_cost) {}

    // Whether `source` may have `ids` answered; when it may, they are remembered as asked now. IDs that do not
    // fit in 32 bits are never handed out, so nothing is learned about them and they cost nothing.
    bool ask(const std::string& source, std::span<const std::uint64_t> ids, Clock::time_point now);

    // IDs remembered for all sources together.
    std::size_t size() const { return total_; }
    // The bytes the table holds on the heap, from its containers' capacities.
    std::size_t memory_bytes() const;

private:
    struct Entry {
        std::uint32_t id;
        std::uint32_t window;  // the window it was last asked in
    };

    struct Source {
        std::vector<Entry> asked;  // sorted by ID; every entry last asked in `window` or the one before
        std::uint32_t window = 0;  // the window the counts below are for
        // IDs of this source last asked in `window` and in the window before, those dropped to make room
        // included: its charges.
        std::size_t held_now = 0;
        std::size_t held_before = 0;
    };

    // What the IDs of one question are to their source.
    struct Sorted {
        std::vector<std::uint32_t> fresh;   // not remembered: each is charged
        std::vector<std::uint32_t> before;  // remembered from the window before: asked again, at no cost
    };

    std::uint32_t window_of(Clock::time_point now);
    void age(Source& source, std::uint32_t window);
    void sort_out(const Source* source, const std::vector<std::uint32_t>& ids, std::uint32_t window,
                  Sorted& sorted) const;
    void remember(Source& source, const Sorted& sorted, std::uint32_t window);
    // The room taken: the IDs remembered and every source's own cost.
    std::size_t room_used() const { return total_ + sources_.size() * source_cost_; }
    bool make_room(std::size_t wanted_room, Clock::time_point now, std::uint32_t window);
    std::size_t drop_single_sources(std::size_t room);
    void sweep(Clock::time_point now, std::uint32_t window);
    void drop(Source& source, std::size_t count, std::uint32_t window);

    std::size_t max_per_source_;
    Clock::duration window_;
    std::size_t max_total_;
    std::size_t source_cost_;
    std::unordered_map<std::string, Source> sources_;
    std::size_t total_ = 0;
    std::optional<Clock::time_point> first_ask_;  // windows are counted from it
    Clock::time_point swept_{};
    std::optional<Clock::time_point> tight_;  // when making room last freed less than its share
};

}  // namespace brivel::signaling_server
