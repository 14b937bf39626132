/*
 * One steady clock, made on first use and shared by every caller.
 */
#include "brivel/async/clock.hpp"

namespace brivel::async {

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace brivel::async
