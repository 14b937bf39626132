// Server limits under which `DurezudTo` is never paced, for tests of what lies behind the pacing.
#pragma once

#include <chrono>

#include "brivel/signaling_server/server_limits.hpp"

namespace brivel::signaling::test {

inline signaling_server::ServerLimits unpaced_limits() {
    using std::chrono::milliseconds;
    signaling_server::ServerLimits limits;
    limits.durezud_per_connection = {.burst = 1'000'000, .interval = milliseconds(1)};
    limits.durezud_per_address = {.burst = 1'000'000, .interval = milliseconds(1)};
    limits.durezud_per_address_and_target = {.burst = 1'000'000, .interval = milliseconds(1)};
    return limits;
}

}  // namespace brivel::signaling::test
