#include "brivel/signaling_server/kept_ids.hpp"

#include "sweep_due.hpp"

namespace brivel::signaling_server {

void KeptIds::keep(std::uint64_t id, const std::string& source, Clock::time_point now) {
    release(id);
    auto at_limit = [&] {
        auto count = per_source_.find(source);
        return entries_.size() >= max_entries_ || (count != per_source_.end() && count->second >= max_per_source_);
    };
    if (sweep_due(swept_, now, at_limit())) sweep(now);
    if (at_limit()) return;
    entries_.emplace(id, Entry{.source = source, .until = now + keep_for_});
    ++per_source_[source];
}

const std::string* KeptIds::kept_for(std::uint64_t id, Clock::time_point now) const {
    auto entry = entries_.find(id);
    if (entry == entries_.end() || now >= entry->second.until) return nullptr;
    return &entry->second.source;
}

void KeptIds::release(std::uint64_t id) {
    if (auto entry = entries_.find(id); entry != entries_.end()) erase(entry);
}

void KeptIds::erase(std::unordered_map<std::uint64_t, Entry>::iterator entry) {
    auto count = per_source_.find(entry->second.source);
    if (--count->second == 0) per_source_.erase(count);
    entries_.erase(entry);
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
