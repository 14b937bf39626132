/*
 * Gives start at sign-in one error wording, and provides an in-memory autostart that records each
 * call under one mutex, keeps the last setting that succeeded and can be made to fail.
 */
#include "brivel/platform/autostart.hpp"

#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {

std::string autostart_error_text(bool enabled, std::error_code error) {
    return system_call_error(enabled ? registering_autostart_context : removing_autostart_context, error).display();
}

std::expected<void, std::string> MemoryAutostart::set_start_with_windows(bool enabled) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // A failure set through fail_with answers every later call and leaves the recorded setting
    // unchanged, but the call is still counted.
    if (failure_) return std::unexpected(autostart_error_text(enabled, *failure_));
    enabled_ = enabled;
    return {};
}

std::optional<bool> MemoryAutostart::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::size_t MemoryAutostart::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void MemoryAutostart::fail_with(std::optional<std::error_code> error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
}

}  // namespace brivel::platform
