/*
 * Draws PINs of exactly eight decimal digits from random bytes without modulo bias, and reduces a
 * typed PIN to bare ASCII digits.
 */
#include "brivel/security/pin.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "brivel/platform/sodium.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::security {
namespace {

constexpr std::uint64_t pin_range = 100'000'000;
// A draw is kept only when the low half of x * range is at most 32 * range - 1, so that every result is
// reached by exactly 32 values of x.
constexpr std::uint64_t largest_kept_low_half = 32 * pin_range - 1;
static_assert(largest_kept_low_half == 0xBEBC1FFF);

}  // namespace

std::string generate_pin() {
    platform::ensure_sodium();
    return generate_pin([](std::span<std::uint8_t> buffer) { randombytes_buf(buffer.data(), buffer.size()); });
}

std::string generate_pin(const RandomBytes& random_bytes) {
    for (;;) {
        std::array<std::uint8_t, 4> bytes{};
        random_bytes(bytes);
        const std::uint32_t x = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        // The high half of x * 100000000 lies in 0 to 99999999. For example, x = 0x80000000 gives
        // 50000000 with a low half of 0 and is kept, while x = 0xFFFFFFFF leaves a low half of
        // 0xFA0A1F00 and is drawn again.
        const std::uint64_t product = static_cast<std::uint64_t>(x) * pin_range;
        if ((product & 0xFFFF'FFFF) > largest_kept_low_half) continue;
        // Zero padding keeps leading zeros, so a high half of 42 becomes "00000042".
        return fmt::format("{:08}", product >> 32);
    }
}

std::optional<std::string> normalize_pin(std::string_view typed) {
    std::string digits;
    std::size_t pos = 0;
    while (pos < typed.size()) {
        auto c = platform::decode_utf8(typed, pos);
        if (!c) return std::nullopt;
        // White space and '-' are dropped anywhere, so "1234-5678" gives "12345678". Any other
        // character, including a non-ASCII digit or malformed UTF-8, refuses the whole input.
        if (platform::is_white_space(*c) || *c == U'-') continue;
        if (*c < U'0' || *c > U'9') return std::nullopt;
        digits.push_back(static_cast<char>(*c));
    }
    if (digits.size() < pin_min_digits || digits.size() > pin_max_digits) return std::nullopt;
    return digits;
}

}  // namespace brivel::security
