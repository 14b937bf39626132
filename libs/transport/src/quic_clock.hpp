// The QUIC library's time stamps: nanoseconds of the steady clock.
#pragma once

#include <chrono>

#include <ngtcp2/ngtcp2.h>

namespace brivel::transport {

inline ngtcp2_tstamp quic_now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline std::chrono::steady_clock::time_point quic_time_point(ngtcp2_tstamp stamp) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(stamp)));
}

}  // namespace brivel::transport
