// IDs whose holder has gone, each kept for a while for the source (IPv4 address or IPv6 /64) it was held from.
// A PC whose connection broke nearly always comes back from the address it left from, so a newcomer from
// there gets the ID at once, and one from elsewhere waits until the time is up. Not thread-safe: the hub
// keeps it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace brivel::signaling_server {

class KeptIds {
public:
    using Clock = std::chrono::steady_clock;

    // What an ID is kept for.
    struct Kept {
        const std::string* source = nullptr;
        Clock::time_point until;
    };

    // A source keeps at most `max_per_source` IDs at once (as many as it may have connections, so that an office
    // whose every PC drops at once keeps them all), and the table at most `max_entries`. Beyond either, room is
    // made by dropping the entry least worth keeping (see `keep`).
    KeptIds(Clock::duration keep_for, std::size_t max_per_source, std::size_t max_entries)
        : keep_for_(keep_for), max_per_source_(max_per_source), max_entries_(max_entries) {}

    // The holder of `id`, connected from `source` for `held_for`, has gone.
    //
    // Which entry makes room when there is none: a source over its share gives up one of its own, and a full
    // table takes one from the source that keeps the most (the newcomer's own when that is the one), so that
    // churning sources cannot crowd out one that keeps fewer than they do, a real PC's. A crowd that keeps as
    // many per source as its victim does can: sources churning at their whole share take some of an office's
    // kept IDs, and enough sources that register once each take nearly all the kept IDs of PCs behind one
    // source, which keeps the most until it is down to one. Among sources that keep alike, which one gives up
    // an entry follows the table's order. Within a source the
    // entry held the shortest goes first, and of those held alike the latest: a PC whose connection blips had it
    // for minutes or hours, while connections that register and close at once, which is how a source churns
    // through the table, held theirs for milliseconds. So a busy NAT's own churn cannot push out the ID of a PC
    // behind it, short of connections held longer than that PC's.
    void keep(std::uint64_t id, const std::string& source, Clock::duration held_for, Clock::time_point now);
    // What `id` is kept for, or nullopt when it is not kept.
    std::optional<Kept> kept_for(std::uint64_t id, Clock::time_point now) const;
    // `id` has a holder again.
    void release(std::uint64_t id);

    std::size_t size() const { return entries_.size(); }

private:
    // How much an entry is worth keeping, least first: how long it was held, then the order of keeping
    // reversed, so that of entries held alike the latest kept comes first.
    using Worth = std::pair<Clock::duration, std::uint64_t>;
    // A source's entries by worth.
    using Sources = std::unordered_map<std::string, std::map<Worth, std::uint64_t>>;
    struct Entry {
        Sources::value_type* source = nullptr;  // stays put while the source has entries
        Clock::time_point until;
        Worth worth;
    };

    void erase(std::unordered_map<std::uint64_t, Entry>::iterator entry);
    // Drops the entry of `source` least worth keeping.
    void drop_least_worth(Sources::value_type& source);
    void sweep(Clock::time_point now);

    Clock::duration keep_for_;
    std::size_t max_per_source_;
    std::size_t max_entries_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    Sources sources_;
    // Every source by how many entries it keeps, to find the one that keeps the most.
    std::set<std::pair<std::size_t, Sources::value_type*>> by_size_;
    std::uint64_t kept_so_far_ = 0;
    Clock::time_point swept_{};
};

}  // namespace brivel::signaling_server
