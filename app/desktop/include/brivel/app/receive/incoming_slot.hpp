// Admission of receive tasks: at most 8 take part at once, counted by one process-wide counter. A slot is
// taken by compare-and-exchange while the count is below 8 and given back when its holder is destroyed,
// whichever way its task ends (also when the task is dropped while it waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace brivel::app {

inline constexpr std::uint32_t max_incoming_slots = 8;

class IncomingSlot {
public:
    // A slot, or nothing when all 8 are taken.
    static std::optional<IncomingSlot> take(std::atomic<std::uint32_t>& counter);

    IncomingSlot(IncomingSlot&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
    IncomingSlot& operator=(IncomingSlot&&) = delete;
    IncomingSlot(const IncomingSlot&) = delete;
    IncomingSlot& operator=(const IncomingSlot&) = delete;
    ~IncomingSlot();

private:
    explicit IncomingSlot(std::atomic<std::uint32_t>& counter) : counter_(&counter) {}

    std::atomic<std::uint32_t>* counter_;
};

}  // namespace brivel::app
