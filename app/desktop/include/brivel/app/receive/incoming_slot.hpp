// Admission of receive tasks: at most 8 take part at once, and at most 2 of them for any one caller ID until
// that caller has signed in. A slot is taken before anything about the caller is proven (its offer only names
// an ID), so without the share one caller could hold all 8 through the route and accept waits and keep every
// real sender out; with it, offers from one ID leave 6 slots for everyone else. A caller that has proven the
// connection password no longer counts against its share, so the receives a restarted sender leaves behind
// do not keep its next attempt out. A slot is given back when its holder is destroyed, whichever way its task
// ends (also when the task is dropped while it waits).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace brivel::app {

inline constexpr std::uint32_t max_incoming_slots = 8;
inline constexpr std::uint32_t max_incoming_slots_per_caller = 2;

// The slots of this PC and who holds them; one for the whole process.
class IncomingSlots {
public:
    IncomingSlots() = default;
    IncomingSlots(const IncomingSlots&) = delete;
    IncomingSlots& operator=(const IncomingSlots&) = delete;

    // How many slots are held in all, and how many one caller holds before signing in.
    std::uint32_t held() const;
    std::uint32_t held_by(std::uint64_t caller) const;

private:
    friend class IncomingSlot;

    // The check and the count are one step under the lock, so neither limit can be passed by tasks that
    // take slots at the same moment.
    mutable std::mutex mutex_;
    std::uint32_t held_ = 0;
    std::map<std::uint64_t, std::uint32_t> held_by_;  // callers not signed in holding a slot: at most 8 entries
};

class IncomingSlot {
public:
    // A slot for `caller`, or nothing when all 8 are taken or `caller` already holds 2 before signing in.
    static std::optional<IncomingSlot> take(IncomingSlots& slots, std::uint64_t caller);

    // The caller has signed in: the slot stays taken but leaves the caller's share.
    void signed_in();

    IncomingSlot(IncomingSlot&& other) noexcept
        : slots_(other.slots_), caller_(other.caller_), in_share_(other.in_share_) {
        other.slots_ = nullptr;
    }
    IncomingSlot& operator=(IncomingSlot&&) = delete;
    IncomingSlot(const IncomingSlot&) = delete;
    IncomingSlot& operator=(const IncomingSlot&) = delete;
    ~IncomingSlot();

private:
    IncomingSlot(IncomingSlots& slots, std::uint64_t caller) : slots_(&slots), caller_(caller) {}

    // Counted in `held_by_` while the caller has not signed in.
    void leave_share();

    IncomingSlots* slots_;
    std::uint64_t caller_;
    bool in_share_ = true;
};

}  // namespace brivel::app
