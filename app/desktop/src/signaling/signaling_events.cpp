/*
 * Waits for the next signaling event until a deadline. It returns an already-queued event at once,
 * otherwise the received event or broadcast error, or an empty optional when the deadline passes
 * first.
 */
#include "brivel/app/signaling/signaling_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::expected<signaling::SignalingEvent, async::BroadcastError>>> next_signaling_event(
    SignalingEvents& events, std::chrono::steady_clock::time_point deadline) {
    if (auto ready = events.try_recv()) co_return std::move(*ready);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The || operator races the receive against the timer and cancels whichever loses; index 1
    // means the timer finished first.
    auto first = co_await (events.recv() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

}  // namespace brivel::app
