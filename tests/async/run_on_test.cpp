#include "brivel/async/run_on.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace brivel::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::thread_pool::executor_type>;

TEST(RunOn, TheOperationRunsOnItsExecutorAndTheCallerResumesOnItsOwn) {
    asio::thread_pool pool(4);
    const Strand caller = asio::make_strand(pool.get_executor());
    const Strand owner = asio::make_strand(pool.get_executor());
    auto task = [&]() -> asio::awaitable<std::vector<bool>> {
        auto operation = [owner]() -> asio::awaitable<int> {
            EXPECT_TRUE(owner.running_in_this_thread());
            co_return 7;
        };
        auto result = co_await run_on(owner, operation);
        co_return std::vector<bool>{result == 7, caller.running_in_this_thread()};
    };
    auto checks = asio::co_spawn(caller, task(), asio::use_future).get();
    EXPECT_EQ(checks, (std::vector<bool>{true, true}));
}

TEST(RunOn, ACancelledCallerCancelsTheOperationOnItsExecutor) {
    asio::thread_pool pool(4);
    const Strand caller = asio::make_strand(pool.get_executor());
    const Strand owner = asio::make_strand(pool.get_executor());
    std::atomic<bool> aborted_on_owner{false};
    auto operation = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(owner, 1h);
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        aborted_on_owner = error == asio::error::operation_aborted && owner.running_in_this_thread();
        co_return 1;
    };
    auto task = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer limit(caller, 20ms);
        auto raced = co_await (run_on(owner, operation) || limit.async_wait(asio::use_awaitable));
        co_return raced.index();
    };
    auto finished = asio::co_spawn(caller, task(), asio::use_future);
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 1u);
    EXPECT_TRUE(aborted_on_owner);
}

// A cancellation that crosses the operation's completion: the caller is cancelled just as the operation
// finishes on the other strand, again and again. The cancellation must not outlive the wait it was meant for
// (with a plain co_spawn it reached freed memory now and then).
TEST(RunOn, ACancellationCrossingTheCompletionIsHarmless) {
    asio::thread_pool pool(4);
    constexpr int callers = 4;
    constexpr int rounds = 5000;
    std::atomic<int> finished_rounds{0};
    auto caller_task = [&](Strand caller, Strand owner) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
            auto operation = [owner]() -> asio::awaitable<int> {
                co_await asio::post(owner, asio::use_awaitable);
                co_return 1;
            };
            auto raced = co_await (run_on(owner, operation) || asio::post(caller, asio::use_awaitable));
            (void)raced;
            ++finished_rounds;
        }
    };
    std::vector<std::future<void>> done;
    for (int c = 0; c < callers; ++c) {
        const Strand caller = asio::make_strand(pool.get_executor());
        const Strand owner = asio::make_strand(pool.get_executor());
        done.push_back(asio::co_spawn(caller, caller_task(caller, owner), asio::use_future));
    }
    for (auto& one : done) {
        ASSERT_EQ(one.wait_for(120s), std::future_status::ready);
        one.get();
    }
    EXPECT_EQ(finished_rounds, callers * rounds);
}

}  // namespace
}  // namespace brivel::async
