#include "brivel/security/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "brivel/platform/sodium.hpp"

namespace brivel::security {
namespace {

using platform::sha256;
using Point = std::array<std::uint8_t, 32>;

// The blinding points of side A (M) and side B (N), compressed.
constexpr Point point_m = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                           0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                           0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point point_n = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                           0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                           0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// scalar * point for the fixed blinding points, which lie in the prime-order group; libsodium refuses only a
// scalar that is zero modulo the group order, and the all-zero result then makes the two sides' keys differ.
Point multiply(const Spake2Scalar& scalar, const Point& point) {
    Point out{};
    if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0) out.fill(0);
    return out;
}

}  // namespace

std::string_view spake2_error_text(Spake2Error error) {
    switch (error) {
        case Spake2Error::InvalidLength:
            return "invalid length";
        case Spake2Error::BadSide:
            return "bad side";
        case Spake2Error::CorruptMessage:
            return "corrupt message";
    }
    return "corrupt message";
}

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    platform::ensure_sodium();
    if (out.size() > 255 * 32) throw std::invalid_argument("HKDF output too long");
    std::array<std::uint8_t, 32> prk{};
    crypto_auth_hmacsha256_state state;
    // An absent salt is a block of zeros, which HMAC treats exactly like an empty key.
    const std::array<std::uint8_t, 32> zero_salt{};
    if (salt.empty()) salt = zero_salt;
    crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
    if (!ikm.empty()) crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&state, prk.data());

    std::array<std::uint8_t, 32> block{};
    std::size_t produced = 0;
    for (std::uint8_t counter = 1; produced < out.size(); ++counter) {
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
        if (!info.empty()) crypto_auth_hmacsha256_update(&state, info.data(), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        std::size_t take = std::min(block.size(), out.size() - produced);
        std::memcpy(out.data() + produced, block.data(), take);
        produced += take;
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(block.data(), block.size());
}

Spake2Scalar spake2_password_scalar(std::span<const std::uint8_t> password) {
    std::array<std::uint8_t, 48> okm{};
    hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), okm);
    // Big-endian 48 bytes -> little-endian 64-byte input of the reduction.
    std::array<std::uint8_t, 64> wide{};
    std::reverse_copy(okm.begin(), okm.end(), wide.begin());
    Spake2Scalar scalar{};
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
    sodium_memzero(okm.data(), okm.size());
    sodium_memzero(wide.data(), wide.size());
    return scalar;
}

Spake2 Spake2::start(Spake2Side side, std::span<const std::uint8_t> password, std::string_view identity_a,
                     std::string_view identity_b) {
    platform::ensure_sodium();
    std::array<std::uint8_t, 64> wide{};
    Spake2Scalar secret{};
    do {
        randombytes_buf(wide.data(), wide.size());
        crypto_core_ed25519_scalar_reduce(secret.data(), wide.data());
    } while (sodium_is_zero(secret.data(), secret.size()));
    sodium_memzero(wide.data(), wide.size());
    auto spake = start_with_scalar(side, password, identity_a, identity_b, secret);
    sodium_memzero(secret.data(), secret.size());
    return spake;
}

Spake2 Spake2::start_with_scalar(Spake2Side side, std::span<const std::uint8_t> password, std::string_view identity_a,
                                 std::string_view identity_b, const Spake2Scalar& secret) {
    platform::ensure_sodium();
    Spake2 spake;
    spake.side_ = side;
    spake.secret_ = secret;
    spake.password_scalar_ = spake2_password_scalar(password);
    spake.password_hash_ = sha256(password);
    spake.identity_a_hash_ = sha256(as_bytes(identity_a));
    spake.identity_b_hash_ = sha256(as_bytes(identity_b));

    Point base_part{};
    if (crypto_scalarmult_ed25519_base_noclamp(base_part.data(), secret.data()) != 0) base_part.fill(0);
    Point blind = multiply(spake.password_scalar_, side == Spake2Side::A ? point_m : point_n);
    Point element{};
    if (crypto_core_ed25519_add(element.data(), base_part.data(), blind.data()) != 0) element.fill(0);
    spake.message_[0] = static_cast<std::uint8_t>(side);
    std::copy(element.begin(), element.end(), spake.message_.begin() + 1);
    return spake;
}

Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      secret_(other.secret_),
      password_scalar_(other.password_scalar_),
      password_hash_(other.password_hash_),
      identity_a_hash_(other.identity_a_hash_),
      identity_b_hash_(other.identity_b_hash_),
      message_(other.message_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
    sodium_memzero(other.password_scalar_.data(), other.password_scalar_.size());
}

Spake2::~Spake2() {
    sodium_memzero(secret_.data(), secret_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
    sodium_memzero(password_hash_.data(), password_hash_.size());
}

std::expected<Spake2Key, Spake2Error> Spake2::finish(std::span<const std::uint8_t> other_message) const {
    if (other_message.size() != 33) return std::unexpected(Spake2Error::InvalidLength);
    const auto other_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
    if (other_message[0] != static_cast<std::uint8_t>(other_side)) return std::unexpected(Spake2Error::BadSide);

    Point other_element{};
    std::copy(other_message.begin() + 1, other_message.end(), other_element.begin());
    // An honest element always lies in the prime-order group. Anything else is refused before a key exists:
    // an element with a small-order part would make the shared element fail (or leak that part), and the
    // reply's tag would then depend on the password alone, which lets one connection test passwords offline.
    // The check also refuses non-canonical encodings, the identity and every small-order point.
    if (crypto_core_ed25519_is_valid_point(other_element.data()) != 1) {
        return std::unexpected(Spake2Error::CorruptMessage);
    }
    Point unblind = multiply(password_scalar_, side_ == Spake2Side::A ? point_n : point_m);
    Point unblinded{};
    if (crypto_core_ed25519_sub(unblinded.data(), other_element.data(), unblind.data()) != 0) {
        return std::unexpected(Spake2Error::CorruptMessage);
    }
    // The element minus the blinding is the identity only when it was the bare blinding (w·M or w·N): the
    // shared element would be the identity, known to the sender without any secret.
    Point shared{};
    if (crypto_scalarmult_ed25519_noclamp(shared.data(), secret_.data(), unblinded.data()) != 0) {
        return std::unexpected(Spake2Error::CorruptMessage);
    }

    Point own_element{};
    std::copy(message_.begin() + 1, message_.end(), own_element.begin());
    const Point& x = side_ == Spake2Side::A ? own_element : other_element;
    const Point& y = side_ == Spake2Side::A ? other_element : own_element;

    std::array<std::uint8_t, 192> transcript{};
    auto out = transcript.begin();
    const std::array<const Point*, 6> parts{&password_hash_, &identity_a_hash_, &identity_b_hash_, &x, &y, &shared};
    for (const Point* part : parts) {
        out = std::copy(part->begin(), part->end(), out);
    }
    Spake2Key key = sha256(transcript);
    sodium_memzero(transcript.data(), transcript.size());
    sodium_memzero(shared.data(), shared.size());
    return key;
}

}  // namespace brivel::security
