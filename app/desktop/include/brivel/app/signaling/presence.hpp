// Presence of saved places: a task that asks the signaling server every few seconds which saved places are
// online, over the current connection only, and keeps the answer in `AppState::online_peers`.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/signaling/signaling_timings.hpp"
#include "brivel/app/state/app_state.hpp"

namespace brivel::app {

// The most IDs one `Presence` asks about; places after these are never asked for.
inline constexpr std::size_t presence_max_ids = 50;

// One pass: the IDs online according to the server, or none when there is no answer to show (no
// connection, no places, a server that cannot answer, no answer in time). Writes nothing.
boost::asio::awaitable<OnlinePeers> presence_pass(AppState& state, const SignalingTimings& timings);

// Forever: a pass, its result into `online_peers`, then the presence pause.
boost::asio::awaitable<void> presence_task(AppState& state, SignalingTimings timings);

}  // namespace brivel::app
