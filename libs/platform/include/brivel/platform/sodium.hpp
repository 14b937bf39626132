// libsodium must be initialised once before its random source or primitives are used; the primitives that
// more than one library needs are wrapped here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace brivel::platform {

// Initialises libsodium on the first call (thread-safe); later calls do nothing. Ends the program when the
// library cannot be initialised, since no secret could then be made safely.
void ensure_sodium();

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a short message (a key, a certificate, a transcript) through libsodium.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

}  // namespace brivel::platform
