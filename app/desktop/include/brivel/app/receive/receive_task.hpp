// The receiving PC's side of a transfer, from the signaling server's announcement that another PC wants to
// send until the files are saved and verified: admission, the route and the sender's session, the incoming
// sign-in policy and the sign-in, a number check or an offer with its files, and what the transfer leaves
// behind (the incoming job, the history record, the notification window, a log event on failure).
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/signaling/signaling_app.hpp"

namespace brivel::app {

inline constexpr std::string_view receive_log_target = "brivel_durezud_lib::receiving";
inline constexpr std::string_view incoming_failed_message = "incoming transfer failed";

inline constexpr std::string_view too_many_connections_text = "too many connections at once";

// The task of one `IncomingOffer` (`session`, the sending PC `from`). Returns nothing to anyone; its outcome
// shows as the incoming job, the history, the notification window and, on failure, one WARN event.
boost::asio::awaitable<void> receive_incoming_transfer(AppHandle& app, std::uint64_t session, std::uint64_t from);

// The hook for `SignalingApp::on_incoming_offer`: starts `receive_incoming_transfer` on the run time and
// returns at once. An exception escaping the task is logged as a panic.
IncomingOfferHook incoming_offer_hook(AppHandle& app);

}  // namespace brivel::app
