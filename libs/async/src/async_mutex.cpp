#include "brivel/async/async_mutex.hpp"

#include <algorithm>
#include <list>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::async {

namespace asio = boost::asio;

// Every waiter waits on a channel of its own; handing it the lock sends one token on that channel.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    std::list<std::shared_ptr<Wakeup>> queue;

    // Hands the lock to the first waiter, or frees it when nobody waits.
    void release() {
        std::shared_ptr<Wakeup> next;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                locked = false;
                return;
            }
            next = std::move(queue.front());
            queue.pop_front();
        }
        next->try_send(boost::system::error_code{});
    }

    // Leaves the queue after a cancelled wait. False when the lock was handed over first.
    bool withdraw(const std::shared_ptr<Wakeup>& wakeup) {
        std::lock_guard lock(mutex);
        auto it = std::find(queue.begin(), queue.end(), wakeup);
        if (it == queue.end()) return false;
        queue.erase(it);
        return true;
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->locked) {
            state_->locked = true;
            co_return Guard(state_);
        }
        state_->queue.push_back(wakeup);
    }
    try {
        co_await wakeup->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Cancelled. If the lock was handed to us meanwhile, keep it: the guard gives it on when dropped.
        if (state_->withdraw(wakeup)) throw;
    }
    co_return Guard(state_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (state_) {
        state_->release();
        state_.reset();
    }
}

}  // namespace brivel::async
