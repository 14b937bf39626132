/*
 * Remembers, for a limited time, which source each numeric ID was kept for, with a cap on the
 * whole table and on each source. Each ID's entry points at its source's node in sources_. That
 * node's map orders the source's IDs by worth, and by_size_ orders the sources by how many IDs
 * they hold. erase keeps these three in step. keep replaces any earlier entry for the ID, then
 * trims the source's least-worth ID when the source is over its own cap, and the biggest source's
 * least-worth ID when the table is over its total.
 */
#include "brivel/signaling_server/kept_ids.hpp"

#include <limits>

#include "sweep_due.hpp"

namespace brivel::signaling_server {

void KeptIds::keep(std::uint64_t id, const std::string& source, Clock::duration held_for, Clock::time_point now) {
    release(id);
    auto known = sources_.find(source);
    const bool at_limit =
        entries_.size() >= max_entries_ || (known != sources_.end() && known->second.size() >= max_per_source_);
    if (sweep_due(swept_, now, at_limit)) sweep(now);
    auto& kept_source = *sources_.try_emplace(source).first;
    auto& entries = kept_source.second;
    // The ever-growing counter makes every worth distinct, so the per-source map keyed by worth
    // never drops an ID as a duplicate.
    const Worth worth{held_for, std::numeric_limits<std::uint64_t>::max() - kept_so_far_++};
    // by_size_ is keyed by size, so the source is taken out under its old size before the size
    // changes and put back after.
    if (!entries.empty()) by_size_.erase({entries.size(), &kept_source});
    entries.emplace(worth, id);
    by_size_.insert({entries.size(), &kept_source});
    entries_.emplace(id, Entry{.source = &kept_source, .until = now + keep_for_, .worth = worth});
    if (entries.size() > max_per_source_) drop_least_worth(kept_source);
    if (entries_.size() > max_entries_) drop_least_worth(*by_size_.rbegin()->second);
}

std::optional<KeptIds::Kept> KeptIds::kept_for(std::uint64_t id, Clock::time_point now) const {
    auto entry = entries_.find(id);
    // An expired entry reads as absent here even before a sweep removes it.
    if (entry == entries_.end() || now >= entry->second.until) return std::nullopt;
    return Kept{.source = &entry->second.source->first, .until = entry->second.until};
}

void KeptIds::release(std::uint64_t id) {
    if (auto entry = entries_.find(id); entry != entries_.end()) erase(entry);
}

void KeptIds::drop_least_worth(Sources::value_type& source) {
    erase(entries_.find(source.second.begin()->second));
}

void KeptIds::erase(std::unordered_map<std::uint64_t, Entry>::iterator entry) {
    auto* source = entry->second.source;
    auto& entries = source->second;
    by_size_.erase({entries.size(), source});
    entries.erase(entry->second.worth);
    entries_.erase(entry);
    if (!entries.empty()) {
        by_size_.insert({entries.size(), source});
    } else {
        sources_.erase(sources_.find(source->first));
    }
}

void KeptIds::sweep(Clock::time_point now) {
    swept_ = now;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        auto next = std::next(entry);
        if (now >= entry->second.until) erase(entry);
        entry = next;
    }
}

}  // namespace brivel::signaling_server
