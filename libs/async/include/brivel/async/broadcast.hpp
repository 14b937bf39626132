// A broadcast channel of bounded capacity: every receiver gets every value sent after it subscribed, in
// order. The channel keeps only the newest `capacity` values; a receiver that falls further behind loses the
// oldest ones, is told how many it missed, and goes on with the oldest value still held. Sending never waits
// and is never slowed by a receiver; a value sent while nobody has subscribed is dropped. A receiver learns
// that the channel is closed once it has read everything and every sender is gone.
//
// Senders are copied freely; each receiver is used by one task at a time. Any of them may live on any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace brivel::async {

// Why `recv` gave no value.
struct BroadcastError {
    enum class Kind {
        Lagged,  // the receiver fell behind: `missed` values were dropped for it; the next call goes on
        Closed,  // every sender is gone and everything sent has been read
    };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;

    // "lagged behind by 3 values", "channel closed".
    std::string display() const {
        if (kind == Kind::Closed) return "channel closed";
        return "lagged behind by " + std::to_string(missed) + " values";
    }
    bool operator==(const BroadcastError&) const = default;
};

namespace broadcast_detail {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename T>
struct State {
    explicit State(std::size_t capacity_) : capacity(std::max<std::size_t>(capacity_, 1)) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> values;  // the held values, numbered first_number, first_number + 1, ...
    std::uint64_t first_number = 0;
    std::uint64_t next_number = 0;  // the number the next sent value gets
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<Wakeup>> waiting;

    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto woken = std::move(waiting);
        waiting.clear();
        lock.unlock();
        for (auto& wakeup : woken) wakeup->try_send(boost::system::error_code{});
    }

    void forget_waiter(const std::shared_ptr<Wakeup>& wakeup) { std::erase(waiting, wakeup); }
};

}  // namespace broadcast_detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender& other) {
        BroadcastSender copy(other);
        std::swap(state_, copy.state_);
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        BroadcastSender moved(std::move(other));
        std::swap(state_, moved.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Hands the value to every current receiver; returns how many there were (0: the value is dropped).
    std::size_t send(T value) {
        std::unique_lock lock(state_->mutex);
        const std::size_t receivers = state_->receivers;
        if (receivers == 0) return 0;
        state_->values.push_back(std::move(value));
        ++state_->next_number;
        if (state_->values.size() > state_->capacity) {
            state_->values.pop_front();
            ++state_->first_number;
        }
        state_->wake_all(lock);
        return receivers;
    }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->wake_all(lock);
        }
        state_.reset();
    }

    std::shared_ptr<broadcast_detail::State<T>> state_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        BroadcastReceiver moved(std::move(other));
        std::swap(state_, moved.state_);
        std::swap(next_, moved.next_);
        std::swap(wakeup_, moved.wakeup_);
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        if (wakeup_) state_->forget_waiter(wakeup_);
    }

    // The next value, `Lagged` once after values were lost for this receiver, or `Closed`. Throws
    // boost::system::system_error (channel_cancelled) when the wait is cancelled; nothing is lost then.
    boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (auto ready = take_locked()) co_return std::move(*ready);
                if (!wakeup_) {
                    wakeup_ = std::make_shared<broadcast_detail::Wakeup>(co_await boost::asio::this_coro::executor, 1);
                }
                state_->waiting.push_back(wakeup_);
            }
            try {
                co_await wakeup_->async_receive(boost::asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                std::lock_guard lock(state_->mutex);
                state_->forget_waiter(wakeup_);
                throw;
            }
        }
    }

    // What `recv` would give at once, or nothing when it would wait.
    std::optional<std::expected<T, BroadcastError>> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_number;
    }

    std::optional<std::expected<T, BroadcastError>> take_locked() {
        if (next_ < state_->first_number) {
            const std::uint64_t missed = state_->first_number - next_;
            next_ = state_->first_number;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (next_ < state_->next_number) {
            T value = state_->values[static_cast<std::size_t>(next_ - state_->first_number)];
            ++next_;
            return value;
        }
        if (state_->senders == 0) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
        return std::nullopt;
    }

    std::shared_ptr<broadcast_detail::State<T>> state_;
    std::uint64_t next_ = 0;
    std::shared_ptr<broadcast_detail::Wakeup> wakeup_;
};

}  // namespace brivel::async
