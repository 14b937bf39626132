// SPAKE2 over the Ed25519 group, asymmetric form (side A and side B), as the sign-in exchange uses it.
// A side's message is its side byte (0x41 for A, 0x42 for B) followed by the 32-byte encoding of its element;
// the session key is SHA-256 over the hashes of the password and both identities and the encodings of X, Y, Z.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brivel::security {

using Spake2Message = std::array<std::uint8_t, 33>;
using Spake2Key = std::array<std::uint8_t, 32>;
using Spake2Scalar = std::array<std::uint8_t, 32>;  // little-endian, reduced modulo the group order

enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };

// Why the other side's message was not usable; the text goes into SecurityError::Pake.
enum class Spake2Error { InvalidLength, BadSide, CorruptMessage };
std::string_view spake2_error_text(Spake2Error error);  // "invalid length", "bad side", "corrupt message"

// One side's state between its own message and the other side's.
class Spake2 {
public:
    // Starts with a fresh secret scalar from 64 random bytes.
    static Spake2 start(Spake2Side side, std::span<const std::uint8_t> password, std::string_view identity_a,
                        std::string_view identity_b);
    // Starts with a given secret scalar (for known-answer tests).
    static Spake2 start_with_scalar(Spake2Side side, std::span<const std::uint8_t> password,
                                    std::string_view identity_a, std::string_view identity_b,
                                    const Spake2Scalar& secret);

    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;
    Spake2(Spake2&& other) noexcept;
    Spake2& operator=(Spake2&&) = delete;
    ~Spake2();

    const Spake2Message& message() const { return message_; }

    // The session key, given the other side's 33-byte message.
    [[nodiscard]] std::expected<Spake2Key, Spake2Error> finish(std::span<const std::uint8_t> other_message) const;

private:
    Spake2() = default;

    Spake2Side side_ = Spake2Side::A;
    Spake2Scalar secret_{};
    Spake2Scalar password_scalar_{};
    std::array<std::uint8_t, 32> password_hash_{};
    std::array<std::uint8_t, 32> identity_a_hash_{};
    std::array<std::uint8_t, 32> identity_b_hash_{};
    Spake2Message message_{};
};

// w: HKDF-SHA256 (empty salt, info "SPAKE2 pw") of the password to 48 bytes, read big-endian, reduced mod l.
Spake2Scalar spake2_password_scalar(std::span<const std::uint8_t> password);

// HKDF-SHA256 (RFC 5869) with the given salt, input key material and info; at most 255 * 32 bytes.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace brivel::security
