// The outgoing bytes queued for all connections of one server together, so that many connections that do
// not read cannot each hold their own limit's worth. Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstddef>

namespace brivel::signaling_server {

class OutgoingBudget {
public:
    explicit OutgoingBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // Charges `bytes` unless that would take the total beyond the budget.
    bool charge(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (used + bytes > max_bytes_) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    // Charges `bytes` even beyond the budget: an event for a connection that keeps up is always queued.
    void charge_anyway(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void refund(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t max_bytes_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace brivel::signaling_server
