// What the signaling client needs of the application beside its state: the hook that starts a receive task
// for every incoming offer, the client's durations and the name resolver.
#pragma once

#include <cstdint>
#include <functional>

#include "brivel/app/signaling/signaling_timings.hpp"
#include "brivel/signaling/websocket_client.hpp"

namespace brivel::app {

// Starts the receive task of an offer (session number, the sending PC's ID) as an independent task and
// returns at once. Called by the signaling reader.
using IncomingOfferHook = std::function<void(std::uint64_t session, std::uint64_t from)>;

struct SignalingApp {
    // Empty: offers are only broadcast.
    IncomingOfferHook on_incoming_offer;
    SignalingTimings timings;
    // Looks up the server's host name; empty: the system's resolver. The connect limit covers the lookup.
    signaling::NameResolver resolve_name;
};

}  // namespace brivel::app
