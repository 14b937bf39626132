/*
 * Waits for the next session message but gives up when a timer runs out first, turning each
 * outcome into a transfer result.
 */
#include "brivel/transfer/recv_message_timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transfer {

boost::asio::awaitable<std::expected<transport::SessionMessage, TransferError>> recv_message_timeout(
    transport::SessionTransport& session, std::chrono::steady_clock::duration deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The || operator runs both waits and cancels the other when one completes; index 0 holds the
    // message, index 1 the timer.
    auto first = co_await (transport::recv_session_message(session) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 1) co_return std::unexpected(TransferError::TimedOut{});
    auto& received = std::get<0>(first);
    // A transport failure becomes Durezudion, which classify_transfer_error treats as worth
    // retrying.
    if (!received) co_return std::unexpected(TransferError::Durezudion{std::move(received.error())});
    co_return std::move(*received);
}

}  // namespace brivel::transfer
