// The signaling client's timings that the server counts on: how long a PC can take to notice that its
// connection has died and to be registered again. The client uses them as its defaults; the server keeps a
// dropped PC's ID for at least that long.
#pragma once

#include <chrono>

namespace brivel::signaling {

// The client gives a connection up after this long without any incoming message, counted afresh after every
// message.
inline constexpr std::chrono::seconds client_reader_silence{60};
// The client's pause after every connection attempt, successful or not, before it checks its connection again.
inline constexpr std::chrono::seconds client_supervisor_pause{5};
// The client's limit on opening a connection, its handshakes and its registration together.
inline constexpr std::chrono::seconds client_connect_limit{15};

}  // namespace brivel::signaling
