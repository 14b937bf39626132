/*
 * Wraps an OpenSSL digest context as an incremental SHA-256 hasher: construct it, update it with
 * any number of byte ranges, then finish. finish returns the digest and restarts the context, so
 * one object can hash input after input. Ownership of the context moves with the object, and a
 * moved-from object holds null.
 */
#include "brivel/transfer/sha256.hpp"

#include <new>
#include <utility>

#include <openssl/evp.h>

namespace brivel::transfer {
namespace {

// The algorithm is fetched once; fetching it again for every file costs more than hashing a small one.
const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // If fetching fails, the built-in SHA-256 is used instead, so the result is never null.
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

void start(EVP_MD_CTX* context) {
    // A failed initialisation is reported as an allocation failure.
    if (EVP_DigestInit_ex(context, sha256_algorithm(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    start(context_);
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    // Restarting here lets the same object hash the next input without being rebuilt.
    start(context_);
    return digest;
}

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // Each byte becomes two lowercase digits, high half first: 0x3C gives "3c".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace brivel::transfer
