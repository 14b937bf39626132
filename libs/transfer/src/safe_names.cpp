#include "brivel/transfer/safe_names.hpp"

#include <algorithm>
#include <array>

#include "brivel/platform/utf8.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace brivel::transfer {
namespace {

constexpr std::u32string_view forbidden_characters = U"<>:\"/\\|?*";

bool is_replaced(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || forbidden_characters.find(c) != std::u32string_view::npos;
}

void trim(std::u32string& text) {
    const auto first_kept = text.find_first_not_of(U' ');
    text.erase(0, first_kept == std::u32string::npos ? text.size() : first_kept);
    while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
}

void shorten(std::u32string& text) {
    if (text.size() <= max_part_characters) return;
    const auto dot = text.rfind(U'.');
    if (dot != std::u32string::npos) {
        const std::u32string extension = text.substr(dot);
        if (encode_utf8(extension).size() <= max_kept_extension_bytes) {
            text = text.substr(0, max_part_characters - extension.size()) + extension;
            return;
        }
    }
    text.resize(max_part_characters);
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

}  // namespace

std::string safe_path_part(std::string_view part) {
    std::u32string text = decode_utf8_lossy(part);
    std::ranges::replace_if(text, is_replaced, U'_');
    trim(text);
    shorten(text);
    if (is_reserved_device_name(text)) text.insert(text.begin(), U'_');
    if (text.empty()) return std::string(empty_part_replacement);
    return encode_utf8(text);
}

}  // namespace brivel::transfer
