// The 32 bytes of a protection key, wiped from memory when the key goes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "brivel/platform/data_protector.hpp"

namespace brivel::platform {

class ProtectionKey {
public:
    ProtectionKey() = default;
    ProtectionKey(const ProtectionKey&) = delete;
    ProtectionKey& operator=(const ProtectionKey&) = delete;
    ~ProtectionKey();

    std::span<std::uint8_t, protection_key_size> bytes() { return bytes_; }
    std::span<const std::uint8_t, protection_key_size> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, protection_key_size> bytes_{};
};

}  // namespace brivel::platform
