// The receiving PC's road to a signed-in session with the sender: its own candidates answered through
// signaling, the sender's route, hole punching and relay joins, the sender's QUIC session, and the sign-in
// under the incoming sign-in policy.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/receive/receive_error.hpp"
#include "brivel/app/signaling/signaling_client.hpp"

namespace brivel::app {

inline constexpr std::string_view waiting_for_sender_text = "waiting for the sender to connect";
inline constexpr std::string_view sender_sign_in_unfinished_text = "the sender did not finish signing in";

// Accepts the offer of `session` from `from` and returns the session once the sender has signed in with
// this PC's connection password. A refused sign-in attempt is answered with `SignInRefused` and ends with
// the `LockedOut` error.
boost::asio::awaitable<std::expected<PeerSession, ReceiveError>> accept_signed_in_session(AppHandle& app,
                                                                                          SignalingClient& client,
                                                                                          std::uint64_t session,
                                                                                          std::uint64_t from);

}  // namespace brivel::app
