// Runs a coroutine on another executor (usually the strand that owns some state) and resumes the awaiting
// coroutine on its own executor with the result; a cancellation of the awaiting coroutine reaches the operation
// on its executor.
//
// Why not `co_await co_spawn(executor, operation, use_awaitable)`: when the awaiting coroutine is cancelled,
// co_spawn's cancellation handler hands the operation's executor a raw pointer to a signal that lives in the
// awaiting coroutine's cancellation slot. If the operation completes before that hand-over runs, the awaiting
// coroutine resumes, its slot is cleared, and the hand-over emits on freed memory (seen as crashes when many
// incoming handshakes were given up at once). Here the forwarded cancellation holds the signal by a shared
// pointer and is emitted only on the operation's executor, and only while the operation still runs.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::async {

namespace detail {

template <typename Operation>
struct run_on_result {
    using type = typename std::invoke_result_t<Operation&>::value_type;
};
template <typename T, typename Executor>
struct run_on_result<boost::asio::awaitable<T, Executor>> {
    using type = T;
};

// Touched only on the operation's executor: the signal bound to the operation, and whether it has completed.
struct RunOnState {
    boost::asio::cancellation_signal signal;
    bool completed = false;
};

}  // namespace detail

// `operation` is an awaitable or a function returning one, as co_spawn takes it.
template <typename Executor, typename Operation>
auto run_on(const Executor& executor, Operation operation) {
    using T = typename detail::run_on_result<Operation>::type;
    static_assert(!std::is_void_v<T>, "run_on passes on a result");
    auto initiate = [executor](auto handler, Operation spawned) {
        auto state = std::make_shared<detail::RunOnState>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([executor, state](boost::asio::cancellation_type type) {
                boost::asio::dispatch(executor, [state, type] {
                    if (!state->completed) state->signal.emit(type);
                });
            });
        }
        auto resume_on = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::outstanding_work.tracked);
        // Without an executor of its own, the completion runs on `executor`, where `completed` is kept.
        auto complete = [state, resume_on, handler = std::move(handler)](std::exception_ptr error, T value) mutable {
            state->completed = true;
            boost::asio::dispatch(resume_on, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        };
        boost::asio::co_spawn(executor, std::move(spawned),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(complete)));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(operation));
}

}  // namespace brivel::async
