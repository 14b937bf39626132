// SHA-256 of file data through OpenSSL's EVP interface, which uses the processor's SHA instructions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brivel::transfer {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 computation. Movable, not copyable.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far; the computation starts again from empty afterwards.
    Sha256Digest finish();

private:
    evp_md_ctx_st* context_ = nullptr;
};

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace brivel::transfer
