// This PC's Ed25519 signing key, made from the 32-byte seed kept in the secret store. The secret half is
// wiped when the key goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brivel::app {

inline constexpr std::size_t device_seed_size = 32;

class DeviceKey {
public:
    using PublicKey = std::array<std::uint8_t, 32>;
    using Signature = std::array<std::uint8_t, 64>;

    // The key whose private seed is these 32 bytes.
    static DeviceKey from_seed(std::span<const std::uint8_t, device_seed_size> seed);

    DeviceKey(const DeviceKey& other) = default;
    DeviceKey& operator=(const DeviceKey& other) = default;
    ~DeviceKey();

    const PublicKey& public_key() const { return public_key_; }
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    DeviceKey() = default;

    std::array<std::uint8_t, 64> secret_key_{};  // the seed followed by the public key
    PublicKey public_key_{};
};

}  // namespace brivel::app
