// UTF-8 checks for text that arrives as bytes (environment variables, stored values, decoded messages).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivel::platform {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// One step of decoding: the character at the start of the bytes and its length, or for bytes that are not a
// well-formed character no value and the length of the longest prefix that could still have begun one (at
// least one byte), which a lossy reader replaces by one U+FFFD.
struct Utf8Step {
    std::optional<char32_t> value;
    std::size_t length = 0;
};

// Decodes the character at the start of `bytes` (not empty): no overlong forms, no surrogates, nothing above
// U+10FFFF.
Utf8Step decode_utf8_step(std::string_view bytes);

// Decodes the character that starts at `pos` and moves `pos` past it; nullopt (with `pos` unchanged) when the
// bytes there are not a well-formed character or `pos` is at the end.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the White_Space characters at both ends; bytes that are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace brivel::platform
