// Spawning tasks so that an exception escaping one is logged as a panic, once, and the program goes on:
//
//     boost::asio::co_spawn(executor, task(), brivel::async::log_panics());
//     brivel::async::spawn_logged(executor, task());
//     brivel::async::spawn_logged(executor, [state]() -> boost::asio::awaitable<void> { ... });
//
// The panic names the place of the spawn. A task that ends because it was cancelled (operation_aborted, or
// channel_cancelled from a wait on a channel, also when a race of awaits carries it) did not panic and is not
// logged. Needs brivel::log.
#pragma once

#include <concepts>
#include <exception>
#include <source_location>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "brivel/log/panic.hpp"

namespace brivel::async {

// True when `failure` is the cancellation of an operation rather than a fault: operation_aborted, or
// channel_cancelled, which a cancelled wait on a channel (a broadcast, the async mutex) throws instead. A race
// (`a || b`) whose branches all end by exception throws multiple_exceptions holding the first branch's; a
// race that is cancelled ends that way, every branch aborted, so it is judged by the exception it holds.
// Taken for a panic, a cancellation would be logged with a backtrace, whose symbols take the better part of a
// second to read.
inline bool is_cancellation(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted ||
               e.code() == boost::asio::experimental::error::channel_cancelled;
    } catch (const boost::asio::multiple_exceptions& e) {
        return is_cancellation(e.first_exception());
    } catch (...) {
        return false;
    }
}

// A completion handler for co_spawn that logs an escaping exception as a panic and discards any result.
class LogPanics {
public:
    explicit LogPanics(std::source_location where) : where_(where) {}

    template <typename... Results>
    void operator()(std::exception_ptr failure, Results&&...) const {
        if (failure && !is_cancellation(failure)) log::log_escaped_exception(where_, failure);
    }

private:
    std::source_location where_;
};

inline LogPanics log_panics(std::source_location where = std::source_location::current()) {
    return LogPanics(where);
}

// Starts `task` on a strand of its own over `executor`; nobody awaits it. The strand keeps the races inside
// the task (`||` with a timer) from completing on two threads of the run time at once.
template <typename Executor, typename T>
void spawn_logged(const Executor& executor, boost::asio::awaitable<T> task,
                  std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task), LogPanics(where));
}

// Starts the task that `function` returns; `function` (with its captures) lives as long as the task.
template <typename Executor, typename F>
requires std::invocable<F&>
void spawn_logged(const Executor& executor, F function, std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(function), LogPanics(where));
}

}  // namespace brivel::async
