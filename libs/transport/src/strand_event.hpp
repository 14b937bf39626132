// A wake-up for coroutines that run on one strand: they wait until something they watch may have changed,
// then look again. Waiting and notifying happen on the same strand, so no wake-up is lost between a check
// and the wait. A wait ends early, by an exception, when the waiting coroutine is cancelled.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace brivel::transport {

class StrandEvent {
public:
    template <typename Executor>
    explicit StrandEvent(const Executor& executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

    void notify() {
        if (waiters_ > 0) timer_.cancel();
    }

    boost::asio::awaitable<void> wait() {
        ++waiters_;
        boost::system::error_code ignored;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        --waiters_;
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

private:
    boost::asio::steady_timer timer_;
    std::size_t waiters_ = 0;
};

}  // namespace brivel::transport
