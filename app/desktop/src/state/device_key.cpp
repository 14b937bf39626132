/*
 * Derives a libsodium signing key pair from a seed, so the same stored seed always gives the same
 * key. It signs messages with detached signatures and wipes the secret half when the key is
 * destroyed.
 */
#include "brivel/app/state/device_key.hpp"

#include <sodium.h>

#include "brivel/platform/sodium.hpp"

namespace brivel::app {

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, device_seed_size> seed) {
    platform::ensure_sodium();
    DeviceKey key;
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data());
    return key;
}

DeviceKey::~DeviceKey() {
    sodium_memzero(secret_key_.data(), secret_key_.size());
}

DeviceKey::Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return signature;
}

}  // namespace brivel::app
