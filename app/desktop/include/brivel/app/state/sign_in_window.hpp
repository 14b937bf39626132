// The incoming sign-in window of the application state: recent sign-in attempts from other PCs, oldest
// first, each with its monotonic time and its number, and the last number given out.
#pragma once

#include <cstdint>
#include <deque>

#include "brivel/async/clock.hpp"

namespace brivel::app {

struct SignInAttempt {
    async::Clock::time_point time;
    std::uint64_t number = 0;
};

struct SignInWindow {
    std::deque<SignInAttempt> attempts;
    std::uint64_t last_attempt_number = 0;
};

}  // namespace brivel::app
