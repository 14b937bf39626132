// When a table of the server's (pacing by source, kept IDs, IDs asked about) drops what has run out. That
// walks the whole table, so it is done now and then, and at most once a second while the table is full.
#pragma once

#include <chrono>

namespace brivel::signaling_server {

inline bool sweep_due(std::chrono::steady_clock::time_point swept, std::chrono::steady_clock::time_point now,
                      bool full) {
    return now - swept >= (full ? std::chrono::seconds(1) : std::chrono::seconds(10));
}

}  // namespace brivel::signaling_server
