// A mutex for coroutines: waiting for it suspends the coroutine, never the thread. Waiters are served in
// the order they asked, and a wait can be cancelled (a lost race or a time limit) without taking the lock.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace brivel::async {

class AsyncMutex {
    struct State;

public:
    // Releases the lock when destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();

    // Throws boost::system::system_error (channel_cancelled) when the wait is cancelled.
    boost::asio::awaitable<Guard> lock();
    // A guard that owns the lock when it was free, else an empty guard.
    Guard try_lock();

private:
    std::shared_ptr<State> state_;
};

}  // namespace brivel::async
