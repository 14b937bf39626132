// Runs a long computation (password hashing, file hashing) on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace brivel::async {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F function) {
    using Result = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(),
        [function = std::move(function)]() mutable -> boost::asio::awaitable<Result> { co_return function(); },
        boost::asio::use_awaitable);
}

}  // namespace brivel::async
