// Runs a coroutine on another executor and waits for its result, passing a cancellation of the waiting coroutine
// (a lost race, a time limit) on to it. The executor must run one thing at a time (a strand): the cancellation is
// handed to it, and on an executor of several threads it would run beside the coroutine, which Boost's co_spawn
// does not survive when the coroutine has just returned.
//
// Awaiting `co_spawn(executor, operation, use_awaitable)` directly is not safe under cancellation with this
// Boost: the forwarder that co_spawn places into the waiting coroutine's cancellation slot hands the cancellation
// to `executor` with a plain pointer to itself, and when the operation completes before that hand-off runs, the
// waiting coroutine clears its slot and frees the forwarder: the hand-off then touches freed memory. Here the
// forwarder lives in a signal shared with every pending hand-off, so it stays alive until the last one has run.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::async {

template <typename Executor, typename T>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> operation) {
    auto forwarded = std::make_shared<boost::asio::cancellation_signal>();
    auto waiting = co_await boost::asio::this_coro::cancellation_state;
    if (auto slot = waiting.slot(); slot.is_connected()) {
        slot.assign([forwarded, executor](boost::asio::cancellation_type type) {
            boost::asio::dispatch(executor, [forwarded, type] { forwarded->emit(type); });
        });
    }
    auto running =
        boost::asio::co_spawn(executor, std::move(operation),
                              boost::asio::bind_cancellation_slot(forwarded->slot(), boost::asio::use_awaitable));
    co_return co_await std::move(running);
}

namespace detail {

// The coroutine that `function` makes, started on the executor that runs this one; the function (and whatever
// it captured) lives in this coroutine's frame until that coroutine has ended.
template <typename F>
std::invoke_result_t<F&> call_on_executor(F function) {
    co_return co_await function();
}

}  // namespace detail

// The same for a function that makes the coroutine: it is called on `executor`.
template <typename Executor, typename F>
requires std::is_invocable_v<F&> std::invoke_result_t<F&> run_on(Executor executor, F function) {
    return run_on(std::move(executor), detail::call_on_executor(std::move(function)));
}

}  // namespace brivel::async
