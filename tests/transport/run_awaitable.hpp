// Runs one coroutine to its end on a fresh io_context and gives its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace brivel::transport::test {

template <typename T>
T run_awaitable(boost::asio::awaitable<T> coroutine) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace brivel::transport::test
