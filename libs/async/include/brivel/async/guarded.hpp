// A value behind a blocking lock that remembers when a holder ended abnormally: when an exception unwinds
// through a holder's guard, the lock counts as broken from then on, and every later taker is told so. What a
// broken lock means is up to the owner of the value (fall back to defaults, refuse, or carry on regardless).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace brivel::async {

// Taking a lock whose previous holder ended abnormally while holding it.
struct BrokenLock {
    static constexpr std::string_view text = "poisoned lock: another task failed inside";
    std::string_view display() const { return text; }
};

template <typename T>
class Guarded {
public:
    // Access to the value while the lock is held; releases it when destroyed.
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : lock_(std::move(other.lock_)),
              owner_(std::exchange(other.owner_, nullptr)),
              exceptions_on_entry_(other.exceptions_on_entry_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_on_entry_) owner_->broken_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : lock_(owner.mutex_), owner_(&owner), exceptions_on_entry_(std::uncaught_exceptions()) {}

        std::unique_lock<std::mutex> lock_;
        Guarded* owner_;
        int exceptions_on_entry_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The lock, or `BrokenLock` (with the lock released again) when a previous holder ended abnormally.
    [[nodiscard]] std::expected<Lock, BrokenLock> lock() {
        Lock lock(*this);
        if (broken_) return std::unexpected(BrokenLock{});
        return lock;
    }

    // The lock whether or not a previous holder ended abnormally.
    Lock lock_anyway() { return Lock(*this); }

    bool is_broken() const { return broken_; }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_{};
};

}  // namespace brivel::async
