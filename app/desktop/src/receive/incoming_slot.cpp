#include "brivel/app/receive/incoming_slot.hpp"

namespace brivel::app {

std::optional<IncomingSlot> IncomingSlot::take(std::atomic<std::uint32_t>& counter) {
    std::uint32_t current = counter.load();
    while (current < max_incoming_slots) {
        if (counter.compare_exchange_weak(current, current + 1)) return IncomingSlot(counter);
    }
    return std::nullopt;
}

IncomingSlot::~IncomingSlot() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
}

}  // namespace brivel::app
