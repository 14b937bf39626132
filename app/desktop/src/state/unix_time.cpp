/*
 * Converts system-clock time points to whole Unix seconds, rounding down; any time before the
 * epoch gives 0.
 */
#include "brivel/app/state/unix_time.hpp"

namespace brivel::app {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    // floor rounds toward the past, so 1.9 s after the epoch gives 1.
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now() {
    return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace brivel::app
