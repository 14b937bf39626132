#include "brivel/transfer/utf8_text.hpp"

#include <cstdint>

#include "brivel/platform/utf8.hpp"

namespace brivel::transfer {
namespace {

constexpr char32_t replacement_character = U'\uFFFD';

struct Decoded {
    char32_t value;      // U+FFFD for an invalid sequence
    std::size_t length;  // bytes taken: the character, or the maximal invalid subpart
};

// Decodes one scalar value at the start of `bytes` (not empty). An invalid sequence takes the longest prefix
// that could still have begun a valid one, and at least one byte.
Decoded decode_one(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};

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
        return {replacement_character, 1};
    }

    std::size_t taken = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (taken >= bytes.size()) return {replacement_character, taken};
        const std::uint8_t next = byte(taken);
        if (next < low || next > high) return {replacement_character, taken};
        value = (value << 6) | (next & 0x3F);
        ++taken;
        low = 0x80;
        high = 0xBF;
    }
    return {value, taken};
}

void append_utf8(std::string& out, char32_t value) {
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = replacement_character;
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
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
        const Decoded decoded = decode_one(bytes);
        text.push_back(decoded.value);
        bytes.remove_prefix(decoded.length);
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
    if (platform::is_valid_utf8(bytes)) return std::string(bytes);
    return encode_utf8(decode_utf8_lossy(bytes));
}

}  // namespace brivel::transfer
