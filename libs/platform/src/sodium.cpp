/*
 * Wraps libsodium: it initialises the library once per process and hashes bytes or text with
 * SHA-256.
 */
#include "brivel/platform/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brivel::platform {

void ensure_sodium() {
    // The function-local static runs sodium_init only once, even with concurrent callers, and a
    // failure aborts the process.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    // Initialisation must come before any libsodium hashing call.
    ensure_sodium();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Digest sha256(std::string_view text) {
    // The text's bytes are hashed as they are.
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace brivel::platform
