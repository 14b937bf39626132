/*
 * Converts between UTF-8 bytes and code points. Invalid input becomes U+FFFD in both directions:
 * malformed byte sequences when decoding, and surrogates or values beyond U+10FFFF when encoding.
 * to_valid_utf8 copies input that is already valid and otherwise decodes and re-encodes it.
 */
#include "brivel/transfer/utf8_text.hpp"

#include <cstdint>
#include <optional>

#include "brivel/platform/utf8.hpp"

namespace brivel::transfer {
namespace {

constexpr char32_t replacement_character = U'\uFFFD';

void append_utf8(std::string& out, char32_t value) {
    // Surrogates and values beyond Unicode cannot be written as UTF-8, so they are written as the
    // replacement character.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = replacement_character;
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        // The high bits go in the lead byte and the low six in a continuation byte: U+00E9 gives
        // 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const platform::Utf8Step step = platform::decode_utf8_step(bytes);
        // An invalid sequence yields no value and is kept as one replacement character, and the
        // loop advances by the step's length.
        text.push_back(step.value.value_or(replacement_character));
        bytes.remove_prefix(step.length);
    }
    return text;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t value : text) append_utf8(out, value);
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    // Valid input is copied as it is, skipping the decode and re-encode.
    if (platform::is_valid_utf8(bytes)) return std::string(bytes);
    return encode_utf8(decode_utf8_lossy(bytes));
}

}  // namespace brivel::transfer
