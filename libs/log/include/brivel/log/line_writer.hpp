// Where the background log writer puts the formatted lines: the daily log file, or a stand-in in tests.
#pragma once

#include <string_view>

#include "brivel/log/wall_clock.hpp"

namespace brivel::log {

class LineWriter {
public:
    virtual ~LineWriter() = default;
    // Appends `text` (whole lines, each ending in a line feed) of a record stamped `time`. Failures stay here:
    // the code that logs never hears of them.
    virtual void write(WallClock::time_point time, std::string_view text) = 0;
};

}  // namespace brivel::log
