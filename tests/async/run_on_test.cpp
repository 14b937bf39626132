#include "brivel/async/run_on.hpp"

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "brivel/async/run_blocking.hpp"

namespace brivel::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `rounds` races, each between `operation(i)` and a timer that expires at once, on four strands of `pool`
// together; how many races ended (each ends with either side winning).
template <typename Operation>
int race_against_at_once(asio::thread_pool& pool, int rounds, Operation operation) {
    std::atomic<int> finished{0};
    auto one_race = [&](int i) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
        co_await (operation(i) || timer.async_wait(asio::use_awaitable));
        ++finished;
    };
    auto all = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) co_await one_race(i);
    };
    std::vector<std::future<void>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(asio::co_spawn(asio::make_strand(pool), all(), asio::use_future));
    for (auto& run : runs) run.get();
    return finished;
}

// An operation on another strand that ends at about the moment the waiting side is cancelled, over and over on
// several threads: the cancellation handed to the other strand may arrive after the operation ended, and must
// then find nothing freed (the sanitizer build shows it).
TEST(RunOn, ACancellationThatMeetsTheEndOfTheOperationIsHarmless) {
    asio::thread_pool pool(4);
    auto quick = [](int rounds) -> asio::awaitable<int> {
        for (int r = 0; r < rounds; ++r) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return rounds;
    };
    const int finished = race_against_at_once(
        pool, 3'000, [&](int i) { return run_on(asio::make_strand(pool.get_executor()), quick(i % 3)); });
    EXPECT_EQ(finished, 12'000);
}

// The same with work on the blocking pool, whose threads run the work while another one takes the cancellation:
// the work ends normally or the wait ends cancelled, and nothing else happens (before, the program ended).
TEST(RunBlocking, ACancellationThatMeetsTheEndOfTheWorkIsHarmless) {
    asio::thread_pool pool(4);
    asio::thread_pool blocking(4);
    const int finished = race_against_at_once(pool, 5'000, [&](int i) {
        return run_blocking(blocking, [i] {
            volatile int sum = 0;
            for (int r = 0; r < (i % 5) * 200; ++r) sum = sum + r;
            return i;
        });
    });
    EXPECT_EQ(finished, 20'000);
}

// A cancellation reaches the operation, which ends at once rather than running on.
TEST(RunOn, ACancelledWaitCancelsTheOperation) {
    asio::thread_pool pool(2);
    auto waiting = [&]() -> asio::awaitable<bool> {
        auto other = asio::make_strand(pool.get_executor());
        auto long_wait = []() -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
            auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return error == asio::error::operation_aborted;
        };
        asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
        auto raced = co_await (run_on(other, long_wait()) || limit.async_wait(asio::use_awaitable));
        co_return raced.index() == 1;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(asio::co_spawn(asio::make_strand(pool), waiting(), asio::use_future).get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace brivel::async
