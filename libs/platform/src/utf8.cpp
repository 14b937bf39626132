/*
 * Decodes UTF-8 one code point at a time, rejecting overlong forms, surrogates and values above
 * U+10FFFF. Validation and Unicode white-space trimming are built on that step. decode_utf8
 * advances its position only on success, so is_valid_utf8 stops at the first bad sequence, and
 * trim_white_space steps over bad bytes itself.
 */
#include "brivel/platform/utf8.hpp"

#include <algorithm>

namespace brivel::platform {

// The bytes must not be empty, because the lead byte is read without a check.
Utf8Step decode_utf8_step(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};

    // The continuation bytes' range is narrower after some leads: that keeps out overlong forms, surrogates
    // and values above U+10FFFF.
    std::size_t needed = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, and one byte is counted.
        return {std::nullopt, 1};
    }

    std::size_t taken = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        // A truncated sequence reports the bytes read so far as its length.
        if (taken >= bytes.size()) return {std::nullopt, taken};
        const std::uint8_t next = byte(taken);
        if (next < low || next > high) return {std::nullopt, taken};
        // For example, E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3F);
        ++taken;
        // Only the first continuation byte has the narrowed range, and the rest take 0x80 to 0xBF.
        low = 0x80;
        high = 0xBF;
    }
    return {value, taken};
}

std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const Utf8Step step = decode_utf8_step(bytes.substr(pos));
    if (step.value) pos += step.length;
    return step.value;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (!decode_utf8(bytes, pos)) return false;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t pos = 0;
    std::size_t start = text.size();
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        const auto c = decode_utf8(text, pos);
        // An invalid byte is passed one at a time and counts as content, so it is never trimmed
        // away.
        if (!c) ++pos;
        if (!c || !is_white_space(*c)) {
            start = std::min(start, begin);
            end = pos;
        }
    }
    // start is below end only when something other than white space was found, so empty or
    // all-space text gives an empty view.
    return start < end ? text.substr(start, end - start) : std::string_view();
}

}  // namespace brivel::platform
