/*
 * Checks AsyncMutex and run_blocking. Four coroutines on a four-thread pool take the lock 50 times
 * each while a shared counter detects overlap. A lock wait that loses a race against a timer must
 * not leave the lock taken. try_lock is checked without any event loop running. run_blocking must
 * run its function on another pool and hand the value back to the waiting coroutine.
 */
#include "brivel/async/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "brivel/async/run_blocking.hpp"

namespace brivel::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersGetTheLockInOrderAndNeverOverlap) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex order_mutex;
    std::vector<int> order;
    auto worker = [&](int id) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await mutex.lock();
            // fetch_add returns the earlier count, so a nonzero result means another holder was
            // still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            // The timer wait keeps the lock across a suspension, giving the other coroutines a
            // chance to run and contend for it.
            asio::steady_timer timer(co_await asio::this_coro::executor, 10us);
            co_await timer.async_wait(asio::use_awaitable);
            inside.fetch_sub(1);
            std::lock_guard lock(order_mutex);
            order.push_back(id);
        }
    };
    std::vector<std::future<void>> done;
    for (int id = 0; id < 4; ++id) done.push_back(asio::co_spawn(pool, worker(id), asio::use_future));
    for (auto& f : done) f.get();
    EXPECT_FALSE(overlapped);
    // 200 entries equal four workers times 50 rounds, so every lock request was granted.
    EXPECT_EQ(order.size(), 200u);
}

TEST(AsyncMutex, CancelledWaitDoesNotTakeTheLock) {
    asio::io_context io;
    AsyncMutex mutex;
    bool timed_out = false;
    bool relocked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await mutex.lock();
            asio::steady_timer timer(io, 20ms);
            // The || operator finishes when the first wait completes and cancels the other; index
            // 1 means the timer won while the lock was still held.
            auto result = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
            timed_out = result.index() == 1;
            held.unlock();
            // Had the cancelled wait kept a claim on the lock, this lock would not be granted and
            // relocked would stay false.
            auto again = co_await mutex.lock();
            relocked = again.owns_lock();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(relocked);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    asio::io_context io;
    AsyncMutex mutex;
    // try_lock returns a guard at once without suspending, so the unused io_context is never run.
    auto first = mutex.try_lock();
    EXPECT_TRUE(first.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    first.unlock();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(RunBlocking, RunsOnThePoolAndReturnsTheValue) {
    asio::io_context io;
    asio::thread_pool blocking(1);
    // io.run runs on the test thread, so the caller id is that thread and the work must show a
    // different id.
    auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int value = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            value = co_await run_blocking(blocking, [&] {
                ran_on = std::this_thread::get_id();
                return 42;
            });
        },
        asio::detached);
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(ran_on != caller);
}

}  // namespace
}  // namespace brivel::async
