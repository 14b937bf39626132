/*
 * Parses a PC ID typed as text into a number, skipping white space and dashes wherever they appear
 * and requiring exactly `pc_id_digits` ASCII decimal digits.
 */
#include "brivel/app/commands/pc_id_text.hpp"

#include "brivel/platform/utf8.hpp"

namespace brivel::app::commands {

std::optional<std::uint64_t> parse_pc_id(std::string_view text) {
    std::uint64_t id = 0;
    std::size_t digits = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = platform::decode_utf8(text, pos);
        if (!c) return std::nullopt;
        if (platform::is_white_space(*c) || *c == U'-') continue;
        // Any other character, including a malformed UTF-8 sequence, rejects the text. `++digits`
        // rejects a surplus digit before it reaches `id`.
        if (*c < U'0' || *c > U'9' || ++digits > pc_id_digits) return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(*c - U'0');
    }
    // Catches text that has too few digits, such as an empty string or one made only of dashes.
    if (digits != pc_id_digits) return std::nullopt;
    return id;
}

}  // namespace brivel::app::commands
