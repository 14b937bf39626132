// The IDs each source (an IPv4 address or IPv6 /64) has asked about in `Presence` lately, so that presence is
// paced in distinct IDs rather than in requests. The PCs behind one address poll the same places again and
// again (every 10 s, each its own few, the admin PC up to 50), so an ID asked again while it is remembered
// costs nothing, however many PCs ask it; one not remembered takes room, and a source has room for
// `max_per_source` IDs. An ID is remembered from the last time it was asked until one to two windows later,
// so within any window a source learns about at most `max_per_source` IDs it had not asked about before, over
// however many connections, while an office whose PCs together have fewer places is always answered. Not
// thread-safe: the hub keeps it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivel::signaling_server {

class RecentlyAskedIds {
public:
    using Clock = std::chrono::steady_clock;

    // At most `max_total` IDs are remembered for all sources together; while that many are, a question about
    // IDs not remembered is refused rather than let through unpaced.
    RecentlyAskedIds(std::size_t max_per_source, Clock::duration window, std::size_t max_total)
        : max_per_source_(max_per_source), window_(window), max_total_(max_total) {}

    // Whether `source` may have `ids` answered; when it may, they are remembered as asked now.
    bool ask(const std::string& source, std::span<const std::uint64_t> ids, Clock::time_point now);

    // IDs remembered for all sources together.
    std::size_t size() const { return total_; }

private:
    // Sorted, and no ID in both: `current` holds those asked since `window_start`, `previous` those asked in
    // the window before and not since.
    struct Asked {
        std::vector<std::uint64_t> current;
        std::vector<std::uint64_t> previous;
        Clock::time_point window_start;
    };

    void age(Asked& asked, Clock::time_point now);
    void sweep(Clock::time_point now);

    std::size_t max_per_source_;
    Clock::duration window_;
    std::size_t max_total_;
    std::unordered_map<std::string, Asked> sources_;
    std::size_t total_ = 0;
    Clock::time_point swept_{};
};

}  // namespace brivel::signaling_server
