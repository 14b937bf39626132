/*
 * Parses saved window positions and sizes from "A,B" text, and sizes and places file dialogs
 * within the work area. Parsing goes through two_whole_numbers, which splits at the first comma.
 * It rejects any part that is not a whole int once spaces and tabs are trimmed, so "1,2,3" fails
 * on "2,3".
 */
#include "brivel/app/shell/window_placement.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace brivel::app {
namespace {

constexpr LogicalSize roomy_file_dialog = {900, 640};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<int> whole_number(std::string_view text) {
    text = trimmed(text);
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Rejects empty text, values outside int and trailing characters, so "12px" fails; from_chars
    // also rejects a leading '+'.
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// The start that puts a length of `size` within [area_start, area_start + area_length), as near `wanted` as
// can be; the area's start when it is too short.
int within(int wanted, int size, int area_start, int area_length) {
    // For example, wanted 1800, size 400 and area 0..1920 give min(1800, 1520) = 1520; a size
    // larger than the area gives area_start.
    return std::max(area_start, std::min(wanted, area_start + area_length - size));
}

// "A,B": two whole numbers separated by a comma.
std::optional<std::pair<int, int>> two_whole_numbers(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto first = whole_number(text.substr(0, comma));
    const auto second = whole_number(text.substr(comma + 1));
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

}  // namespace

std::optional<LogicalPosition> parse_window_position(std::string_view text) {
    const auto numbers = two_whole_numbers(text);
    if (!numbers) return std::nullopt;
    return LogicalPosition{.x = static_cast<double>(numbers->first), .y = static_cast<double>(numbers->second)};
}

std::optional<LogicalSize> parse_window_size(std::string_view text) {
    const auto numbers = two_whole_numbers(text);
    // Positions may be negative or zero, but both sides of a size must be positive.
    if (!numbers || numbers->first <= 0 || numbers->second <= 0) return std::nullopt;
    return LogicalSize{.width = numbers->first, .height = numbers->second};
}

LogicalSize file_dialog_size(const LogicalArea& work_area) {
    // At most 90% of the work area in integer arithmetic: an 800x600 area gives min(900, 720) by
    // min(640, 540), that is 720x540.
    return LogicalSize{
        .width = std::min(roomy_file_dialog.width, work_area.width * 9 / 10),
        .height = std::min(roomy_file_dialog.height, work_area.height * 9 / 10),
    };
}

LogicalPosition file_dialog_position(const LogicalArea& work_area, const std::optional<LogicalArea>& owner,
                                     LogicalSize size) {
    // Centred on the owner window when one is given, otherwise on the work area, then pulled back
    // inside the work area on each axis.
    const LogicalArea around = owner.value_or(work_area);
    const int x = around.x + (around.width - size.width) / 2;
    const int y = around.y + (around.height - size.height) / 2;
    return LogicalPosition{
        .x = static_cast<double>(within(x, size.width, work_area.x, work_area.width)),
        .y = static_cast<double>(within(y, size.height, work_area.y, work_area.height)),
    };
}

}  // namespace brivel::app
