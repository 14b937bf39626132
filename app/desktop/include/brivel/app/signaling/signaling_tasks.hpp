// The background tasks of the signaling client: the supervisor that keeps a connection up for the life of
// the program, and per connection the reader and the heartbeat.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/signaling/signaling_app.hpp"
#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/state/app_state.hpp"

namespace brivel::app {

// Forever: `ensure_signaling`, a warning when it fails, then the supervisor pause.
boost::asio::awaitable<void> signaling_supervisor_task(AppState& state, const SignalingApp& app);

// Until the connection ends or stays silent too long: decodes every binary message, starts a receive task
// for every offer and broadcasts every event. Clears `alive` when it ends.
boost::asio::awaitable<void> signaling_reader_task(std::shared_ptr<signaling::WebSocketClient> reader,
                                                   SignalingEventSender events,
                                                   std::shared_ptr<std::atomic<bool>> alive, SignalingApp app);

// While the client is alive: `Heartbeat` and then a ping, every heartbeat period, the first at once.
boost::asio::awaitable<void> signaling_heartbeat_task(std::shared_ptr<SignalingClient> client,
                                                      SignalingTimings::Duration period);

}  // namespace brivel::app
