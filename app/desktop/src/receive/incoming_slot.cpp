/*
 * Counts incoming slots under one mutex. A slot counts against the total until it is destroyed. It
 * counts against its caller's share only until signed_in or destruction, whichever comes first.
 */
#include "brivel/app/receive/incoming_slot.hpp"

namespace brivel::app {

std::uint32_t IncomingSlots::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

std::uint32_t IncomingSlots::held_by(std::uint64_t caller) const {
    const std::lock_guard lock(mutex_);
    const auto it = held_by_.find(caller);
    return it == held_by_.end() ? 0 : it->second;
}

std::optional<IncomingSlot> IncomingSlot::take(IncomingSlots& slots, std::uint64_t caller) {
    const std::lock_guard lock(slots.mutex_);
    if (slots.held_ >= max_incoming_slots) return std::nullopt;
    // operator[] starts a new caller at zero.
    auto& by_caller = slots.held_by_[caller];
    if (by_caller >= max_incoming_slots_per_caller) return std::nullopt;
    ++by_caller;
    ++slots.held_;
    return IncomingSlot(slots, caller);
}

void IncomingSlot::signed_in() {
    if (slots_ == nullptr) return;
    const std::lock_guard lock(slots_->mutex_);
    leave_share();
}

void IncomingSlot::leave_share() {
    if (!in_share_) return;
    in_share_ = false;
    const auto it = slots_->held_by_.find(caller_);
    // An entry is erased at zero, so held_by_ keeps only callers with a share.
    if (--it->second == 0) slots_->held_by_.erase(it);
}

IncomingSlot::~IncomingSlot() {
    if (slots_ == nullptr) return;
    const std::lock_guard lock(slots_->mutex_);
    --slots_->held_;
    leave_share();
}

}  // namespace brivel::app
