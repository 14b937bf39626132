// Waiting for the next signaling event of a subscription, up to a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/signaling/signaling_client.hpp"

namespace brivel::app {

// The next event, `Lagged` or `Closed` as the subscription says, or nothing when the deadline passes first.
boost::asio::awaitable<std::optional<std::expected<signaling::SignalingEvent, async::BroadcastError>>>
next_signaling_event(SignalingEvents& events, std::chrono::steady_clock::time_point deadline);

}  // namespace brivel::app
