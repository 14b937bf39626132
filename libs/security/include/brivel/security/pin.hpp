// The numbers one PC types to sign in to another (connection password, saved number, secure PIN):
// 8 to 12 ASCII digits once white space and '-' are dropped; leading zeros count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivel::security {

inline constexpr std::size_t pin_min_digits = 8;
inline constexpr std::size_t pin_max_digits = 12;

// Fills the buffer with random bytes.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// A new random 8-digit number, zero-padded, uniform over 00000000 to 99999999, from the system's secure
// random source.
std::string generate_pin();
// The same from the given source of random bytes.
std::string generate_pin(const RandomBytes& random_bytes);

// The typed text without its Unicode white space and '-' characters, when what remains is 8 to 12 ASCII
// digits; nothing otherwise.
std::optional<std::string> normalize_pin(std::string_view typed);

}  // namespace brivel::security
