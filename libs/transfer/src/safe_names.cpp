#include "brivel/transfer/safe_names.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "brivel/platform/utf8.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace brivel::transfer {
namespace {

constexpr std::u32string_view forbidden_characters = U"<>:\"/\\|?*";

bool is_replaced(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_direction_control(c) ||
           forbidden_characters.find(c) != std::u32string_view::npos;
}

void trim(std::u32string& text) {
    const auto first_kept = text.find_first_not_of(U' ');
    text.erase(0, first_kept == std::u32string::npos ? text.size() : first_kept);
    while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
}

std::size_t utf8_size(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return c <= 0x10FFFF ? 4 : 3;  // beyond Unicode: written as U+FFFD
}

std::size_t utf8_size(std::u32string_view text) {
    std::size_t size = 0;
    for (char32_t c : text) size += utf8_size(c);
    return size;
}

// The longest beginning of `text` with at most `characters` characters and `bytes` bytes of UTF-8.
std::u32string_view first_fitting(std::u32string_view text, std::size_t characters, std::size_t bytes) {
    std::size_t kept = 0;
    std::size_t size = 0;
    while (kept < text.size() && kept < characters && size + utf8_size(text[kept]) <= bytes) {
        size += utf8_size(text[kept]);
        ++kept;
    }
    return text.substr(0, kept);
}

// Cuts a part that is longer than `characters` characters or `bytes` bytes: a short extension is kept whole
// and the text before it cut, otherwise the text itself is cut. The file system counts bytes, the character
// limit keeps names readable; a name within both stays as it is.
void shorten(std::u32string& text, std::size_t characters, std::size_t bytes) {
    if (text.size() <= characters && utf8_size(text) <= bytes) return;
    const auto dot = text.rfind(U'.');
    if (dot != std::u32string::npos) {
        const std::u32string extension = text.substr(dot);
        const std::size_t extension_bytes = utf8_size(extension);
        if (extension_bytes <= max_kept_extension_bytes) {
            const std::u32string_view stem = std::u32string_view(text).substr(0, dot);
            text =
                std::u32string(first_fitting(stem, characters - extension.size(), bytes - extension_bytes)) + extension;
            return;
        }
    }
    text = std::u32string(first_fitting(text, characters, bytes));
}

bool is_reserved_device_name(std::u32string_view text) {
    std::u32string_view base = text.substr(0, text.find(U'.'));
    while (!base.empty() && platform::is_white_space(base.back())) base.remove_suffix(1);

    std::string upper;
    for (char32_t c : base) {
        if (c >= 0x80) return false;
        upper.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c));
    }
    static constexpr std::array<std::string_view, 6> names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::ranges::find(names, upper) != names.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
           upper[3] <= '9';
}

// The character encoded by the three bytes at the start of `text` when they are a three-byte UTF-8 sequence.
std::optional<char32_t> three_byte_character(std::string_view text) {
    if (text.size() < 3) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if ((byte(0) & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return std::nullopt;
    return static_cast<char32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
}

}  // namespace

std::string shown_offered_name(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Every direction control is a three-byte sequence in UTF-8.
        const auto character = three_byte_character(name.substr(i));
        if (character && is_direction_control(*character)) {
            shown.push_back('_');
            i += 2;
        } else {
            shown.push_back(name[i]);
        }
    }
    return shown;
}

std::string safe_path_part(std::string_view part) {
    std::u32string text = decode_utf8_lossy(part);
    std::ranges::replace_if(text, is_replaced, U'_');
    trim(text);
    shorten(text, max_part_characters, max_part_bytes);
    if (is_reserved_device_name(text)) {
        text.insert(text.begin(), U'_');
        // The prefix may push a long name past the byte limit again; its characters are not counted.
        shorten(text, text.size(), max_part_bytes);
    }
    if (text.empty()) return std::string(empty_part_replacement);
    return encode_utf8(text);
}

}  // namespace brivel::transfer
