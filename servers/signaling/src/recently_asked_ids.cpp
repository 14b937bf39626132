#include "brivel/signaling_server/recently_asked_ids.hpp"

#include <algorithm>
#include <limits>

#include "sweep_due.hpp"

namespace brivel::signaling_server {

namespace {

// A full table frees this share of itself at once, so that the walk over every source it takes is paid for by
// the many questions it makes room for.
constexpr std::size_t room_share = 16;

template <typename Entries>
auto find_entry(Entries& asked, std::uint32_t id) {
    auto entry = std::lower_bound(asked.begin(), asked.end(), id,
                                  [](const auto& held, std::uint32_t wanted) { return held.id < wanted; });
    return entry != asked.end() && entry->id == id ? entry : asked.end();
}

// Gives back the room of an array that has shrunk well below what it once held.
template <typename Entries>
void release_spare(Entries& asked) {
    if (asked.capacity() > 2 * asked.size()) asked.shrink_to_fit();
}

}  // namespace

std::uint32_t RecentlyAskedIds::window_of(Clock::time_point now) {
    if (!first_ask_) first_ask_ = now;
    if (now <= *first_ask_) return 0;
    return static_cast<std::uint32_t>((now - *first_ask_) / window_);
}

void RecentlyAskedIds::age(Source& source, std::uint32_t window) {
    if (source.window >= window) return;
    source.held_before = source.window + 1 == window ? source.held_now : 0;
    source.held_now = 0;
    source.window = window;
    // IDs last asked two windows ago or earlier are forgotten.
    const auto forgotten = std::remove_if(source.asked.begin(), source.asked.end(),
                                          [window](const Entry& entry) { return entry.window + 1 < window; });
    total_ -= static_cast<std::size_t>(source.asked.end() - forgotten);
    source.asked.erase(forgotten, source.asked.end());
    release_spare(source.asked);
}

void RecentlyAskedIds::sort_out(const Source* source, const std::vector<std::uint32_t>& ids, std::uint32_t window,
                                Sorted& sorted) const {
    sorted.fresh.clear();
    sorted.before.clear();
    for (std::uint32_t id : ids) {
        if (!source) {
            sorted.fresh.push_back(id);
            continue;
        }
        const auto entry = find_entry(source->asked, id);
        if (entry == source->asked.end()) {
            sorted.fresh.push_back(id);
        } else if (entry->window != window) {
            sorted.before.push_back(id);
        }
    }
}

void RecentlyAskedIds::remember(Source& source, const Sorted& sorted, std::uint32_t window) {
    for (std::uint32_t id : sorted.before) {
        find_entry(source.asked, id)->window = window;
        --source.held_before;
        ++source.held_now;
    }
    // Merged in from the back, so that nothing but the array's own growth is allocated.
    std::size_t kept = source.asked.size();
    std::size_t added = sorted.fresh.size();
    source.asked.resize(kept + added);
    for (std::size_t out = kept + added; added > 0;) {
        if (kept > 0 && source.asked[kept - 1].id > sorted.fresh[added - 1]) {
            source.asked[--out] = source.asked[--kept];
        } else {
            source.asked[--out] = Entry{.id = sorted.fresh[--added], .window = window};
        }
    }
    source.held_now += sorted.fresh.size();
    total_ += sorted.fresh.size();
}

bool RecentlyAskedIds::ask(const std::string& source, std::span<const std::uint64_t> ids, Clock::time_point now) {
    std::vector<std::uint32_t> wanted;
    wanted.reserve(ids.size());
    for (std::uint64_t id : ids) {
        if (id <= std::numeric_limits<std::uint32_t>::max()) wanted.push_back(static_cast<std::uint32_t>(id));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return true;

    const std::uint32_t window = window_of(now);
    Source* known = nullptr;
    Sorted sorted;
    auto sort_out_again = [&] {
        auto found = sources_.find(source);
        known = found == sources_.end() ? nullptr : &found->second;
        if (known) age(*known, window);
        sort_out(known, wanted, window, sorted);
    };
    auto within_budget = [&] {
        const std::size_t held = known ? known->held_now + known->held_before : 0;
        return held + sorted.fresh.size() <= max_per_source_;
    };
    // The room this question takes: its new IDs, and the source's own cost when it is new.
    auto room_asked = [&] { return sorted.fresh.size() + (known ? 0 : source_cost_); };
    sort_out_again();
    if (!within_budget()) return false;
    const bool full = room_used() + room_asked() > max_total_;
    if (full || sweep_due(swept_, now, false)) {
        if (!full) {
            sweep(now, window);
        } else if (!make_room(room_asked(), now, window)) {
            return false;
        }
        // Either may have dropped some of this source's IDs, or the source itself, which then cost again.
        sort_out_again();
        if (!within_budget() || room_used() + room_asked() > max_total_) return false;
    }
    if (!known) known = &sources_.emplace(source, Source{.window = window}).first->second;
    remember(*known, sorted, window);
    return true;
}

void RecentlyAskedIds::sweep(Clock::time_point now, std::uint32_t window) {
    swept_ = now;
    for (auto source = sources_.begin(); source != sources_.end();) {
        age(source->second, window);
        const Source& aged = source->second;
        if (aged.asked.empty() && aged.held_now == 0 && aged.held_before == 0) {
            source = sources_.erase(source);
        } else {
            ++source;
        }
    }
    // The map keeps its buckets when sources go; many that have gone leave it rebuilt to fit those left.
    if (sources_.bucket_count() > 4 * (sources_.size() + 16)) sources_.rehash(0);
}

bool RecentlyAskedIds::make_room(std::size_t wanted_room, Clock::time_point now, std::uint32_t window) {
    // A round that could not free its share is not tried again for a while, so that a table of sources with
    // one ID or so each does not cost a walk over all of them per question.
    if (tight_ && !sweep_due(*tight_, now, true)) return false;
    sweep(now, window);
    if (room_used() + wanted_room <= max_total_) return true;
    const std::size_t needed = room_used() + wanted_room - max_total_;
    const std::size_t wanted = needed + max_total_ / room_share;
    // IDs freed by cutting every source down to `level`; every source keeps at least one.
    auto freed_above = [&](std::size_t level) {
        std::size_t freed = 0;
        for (const auto& [name, source] : sources_) freed += source.asked.size() - std::min(source.asked.size(), level);
        return freed;
    };
    std::size_t level = 1;
    const std::size_t freed_down_to_one = freed_above(1);
    if (freed_down_to_one >= wanted) {
        std::size_t most = 1;
        for (const auto& [name, source] : sources_) most = std::max(most, source.asked.size());
        // The highest level that frees enough: freed_above(low) >= wanted > freed_above(high).
        for (std::size_t high = most; high - level > 1;) {
            const std::size_t middle = level + (high - level) / 2;
            (freed_above(middle) >= wanted ? level : high) = middle;
        }
    }
    for (auto& [name, source] : sources_) {
        if (source.asked.size() > level) drop(source, source.asked.size() - level, window);
    }
    std::size_t freed = std::min(freed_down_to_one, wanted);
    if (freed < wanted) freed += drop_single_sources(wanted - freed);
    if (freed < wanted) {
        tight_ = now;
    } else {
        tight_.reset();
    }
    return room_used() + wanted_room <= max_total_;
}

// Drops sources that remember one ID and hold one charge until `room` is freed or none are left; each comes
// back, if it asks again, at the cost of a new source. The room freed.
std::size_t RecentlyAskedIds::drop_single_sources(std::size_t room) {
    std::size_t freed = 0;
    for (auto source = sources_.begin(); source != sources_.end() && freed < room;) {
        const Source& single = source->second;
        if (single.asked.size() <= 1 && single.held_now + single.held_before <= 1) {
            total_ -= single.asked.size();
            freed += single.asked.size() + source_cost_;
            source = sources_.erase(source);
        } else {
            ++source;
        }
    }
    return freed;
}

void RecentlyAskedIds::drop(Source& source, std::size_t count, std::uint32_t window) {
    // Those last asked in the window before go first: they are the nearest to being forgotten anyway. Their
    // charges stay with the source.
    std::size_t older = 0;
    for (const Entry& entry : source.asked) older += entry.window != window;
    std::size_t drop_older = std::min(older, count);
    std::size_t drop_newer = count - drop_older;
    const auto dropped = std::remove_if(source.asked.begin(), source.asked.end(), [&](const Entry& entry) {
        std::size_t& left = entry.window != window ? drop_older : drop_newer;
        if (left == 0) return false;
        --left;
        return true;
    });
    source.asked.erase(dropped, source.asked.end());
    release_spare(source.asked);
    total_ -= count;
}

std::size_t RecentlyAskedIds::memory_bytes() const {
    // A node of the map holds its key and value, the link to the next node and the key's hash.
    constexpr std::size_t node_bytes = sizeof(std::pair<const std::string, Source>) + 2 * sizeof(void*);
    const std::size_t inline_chars = std::string().capacity();
    std::size_t bytes = sources_.bucket_count() * sizeof(void*);
    for (const auto& [name, source] : sources_) {
        bytes += node_bytes + source.asked.capacity() * sizeof(Entry);
        if (name.capacity() > inline_chars) bytes += name.capacity() + 1;
    }
    return bytes;
}

}  // namespace brivel::signaling_server
