/*
 * Wipes the key's bytes with sodium_memzero when a ProtectionKey is destroyed.
 */
#include "protection_key.hpp"

#include <sodium.h>

namespace brivel::platform {

ProtectionKey::~ProtectionKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

}  // namespace brivel::platform
