#include "brivel/async/run_loops.hpp"

#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace brivel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The threads a task ran on: through timers, posts to itself, a strand made from its executor (as a QUIC
// endpoint makes one) and a detour through another pool.
asio::awaitable<std::set<std::thread::id>> threads_of_a_task(asio::thread_pool& elsewhere) {
    std::set<std::thread::id> seen{std::this_thread::get_id()};
    const auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    for (int round = 0; round < 20; ++round) {
        asio::steady_timer timer(executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        co_await asio::post(strand, asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        co_await asio::post(elsewhere, asio::use_awaitable);
        co_await asio::post(executor, asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
    }
    co_return seen;
}

TEST(RunLoops, EachTaskKeepsOneThreadAndTheTasksShareTheLoops) {
    RunLoops loops(3);
    loops.start();
    asio::thread_pool elsewhere(2);
    const TaskExecutors executors = loops.executors();
    std::vector<std::future<std::set<std::thread::id>>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(
            asio::co_spawn(asio::make_strand(executors.next()), threads_of_a_task(elsewhere), asio::use_future));
    }
    std::vector<std::thread::id> threads;
    for (auto& task : tasks) {
        const auto seen = task.get();
        ASSERT_EQ(seen.size(), 1u);
        threads.push_back(*seen.begin());
    }
    // Dealt out in turn: the fourth task shares the first one's loop, and the first three use three threads.
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(threads[i], threads[i + 3]);
    elsewhere.join();
}

TEST(RunLoops, OneExecutorServesEveryTask) {
    asio::thread_pool pool(1);
    const TaskExecutors executors(pool.get_executor());
    EXPECT_TRUE(executors.next() == asio::any_io_executor(pool.get_executor()));
    EXPECT_TRUE(executors.next() == asio::any_io_executor(pool.get_executor()));
    pool.join();
}

TEST(RunLoops, StopEndsTheThreadsWithWorkStillQueued) {
    RunLoops loops(2);
    loops.start();
    std::promise<void> started;
    asio::post(loops.first(), [&started] { started.set_value(); });
    started.get_future().wait();
    asio::steady_timer never(loops.first(), 1h);
    never.async_wait([](boost::system::error_code) {});
    loops.stop();  // returns although the timer still waits
}

}  // namespace
}  // namespace brivel::async
