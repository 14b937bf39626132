#include "brivel/signaling_server/recently_asked_ids.hpp"

#include <algorithm>
#include <iterator>

#include "sweep_due.hpp"

namespace brivel::signaling_server {

namespace {

bool contains(const std::vector<std::uint64_t>& sorted, std::uint64_t id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

// `sorted` with `more` (sorted, none of them in it) merged in.
void merge_into(std::vector<std::uint64_t>& sorted, const std::vector<std::uint64_t>& more) {
    const auto middle = sorted.insert(sorted.end(), more.begin(), more.end());
    std::inplace_merge(sorted.begin(), middle, sorted.end());
}

}  // namespace

void RecentlyAskedIds::age(Asked& asked, Clock::time_point now) {
    if (now - asked.window_start < window_) return;
    // Every ID in `previous` was last asked at least a window ago; so was every one in `current` once two
    // windows have passed, since an ask after the first would have started a new window.
    total_ -= asked.previous.size();
    asked.previous.clear();
    if (now - asked.window_start >= 2 * window_) {
        total_ -= asked.current.size();
        asked.current.clear();
    }
    asked.previous.swap(asked.current);
    asked.window_start = now;
}

bool RecentlyAskedIds::ask(const std::string& source, std::span<const std::uint64_t> ids, Clock::time_point now) {
    std::vector<std::uint64_t> wanted(ids.begin(), ids.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    auto found = sources_.find(source);
    if (found != sources_.end()) age(found->second, now);
    std::vector<std::uint64_t> again;  // remembered from the window before: asked again, at no cost
    std::vector<std::uint64_t> fresh;  // not remembered: each takes room
    for (std::uint64_t id : wanted) {
        if (found == sources_.end()) {
            fresh.push_back(id);
        } else if (contains(found->second.previous, id)) {
            again.push_back(id);
        } else if (!contains(found->second.current, id)) {
            fresh.push_back(id);
        }
    }
    if (fresh.empty() && again.empty()) return true;
    const std::size_t held = found == sources_.end() ? 0 : found->second.current.size() + found->second.previous.size();
    if (held + fresh.size() > max_per_source_) return false;
    const bool full = total_ + fresh.size() > max_total_;
    if (sweep_due(swept_, now, full)) {
        sweep(now);
        found = sources_.find(source);
    }
    if (total_ + fresh.size() > max_total_) return false;
    if (found == sources_.end()) found = sources_.emplace(source, Asked{.window_start = now}).first;
    Asked& asked = found->second;
    if (!again.empty()) {
        std::vector<std::uint64_t> left;
        std::set_difference(asked.previous.begin(), asked.previous.end(), again.begin(), again.end(),
                            std::back_inserter(left));
        asked.previous.swap(left);
        merge_into(asked.current, again);
    }
    merge_into(asked.current, fresh);
    total_ += fresh.size();
    return true;
}

void RecentlyAskedIds::sweep(Clock::time_point now) {
    swept_ = now;
    for (auto source = sources_.begin(); source != sources_.end();) {
        if (now - source->second.window_start >= 2 * window_) {
            total_ -= source->second.current.size() + source->second.previous.size();
            source = sources_.erase(source);
        } else {
            ++source;
        }
    }
}

}  // namespace brivel::signaling_server
