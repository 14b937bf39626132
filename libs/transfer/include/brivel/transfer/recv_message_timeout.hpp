// Receiving one peer message within a deadline: where deadlines and broken connections become
// `TransferError`s for both sides of a transfer and for the check of a saved place.
#pragma once

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/session_message.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::transfer {

// The next message of the session; `TimedOut` when the deadline passes first (the pending read is abandoned,
// even halfway through a frame), `Durezudion` when the read fails.
boost::asio::awaitable<std::expected<transport::SessionMessage, TransferError>> recv_message_timeout(
    transport::SessionTransport& session, std::chrono::steady_clock::duration deadline);

}  // namespace brivel::transfer
