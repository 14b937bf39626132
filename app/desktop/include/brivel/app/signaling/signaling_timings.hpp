// The durations of the signaling client and of presence, in one place so that tests can shorten them.
#pragma once

#include <chrono>

#include "brivel/signaling/client_timings.hpp"

namespace brivel::app {

struct SignalingTimings {
    using Duration = std::chrono::steady_clock::duration;

    // Opening, handshake and registration together.
    Duration connect_limit = signaling::client_connect_limit;
    // Between two heartbeats; the first goes at once.
    Duration heartbeat_period = std::chrono::seconds(20);
    // The reader gives a connection up after this long without any incoming message.
    Duration reader_silence = signaling::client_reader_silence;
    // The supervisor's pause after every pass.
    Duration supervisor_pause = signaling::client_supervisor_pause;
    // Presence: the pause after every pass, and the wait for the server's answer.
    Duration presence_pause = std::chrono::seconds(10);
    Duration presence_wait = std::chrono::seconds(5);
};

}  // namespace brivel::app
