// Runs a long computation (password hashing, file hashing) on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/async/run_on.hpp"

namespace brivel::async {

namespace detail {

// The work as a coroutine of its own: the function lives in this coroutine's frame for as long as it runs.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_blocking(F function) {
    co_return function();
}

}  // namespace detail

// The work runs on a strand of its own over the pool, so any pool thread may take it while a cancellation handed
// to it never runs beside it. On the bare pool, a cancellation taken by another thread just as the work returned
// made Boost's spawned coroutine throw "Operation canceled" from where it hands the result back, out of the
// pool's thread, and the program ended.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F function) {
    auto work = detail::call_blocking(std::move(function));
    co_return co_await run_on(boost::asio::make_strand(pool.get_executor()), std::move(work));
}

}  // namespace brivel::async
