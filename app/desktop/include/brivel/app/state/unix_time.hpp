// Wall-clock time as whole seconds since 1970-01-01 00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace brivel::app {

// The time in whole seconds since 1970, rounded down; 0 when the time is earlier than 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// `unix_seconds` of the current system time.
std::uint64_t unix_now();

}  // namespace brivel::app
