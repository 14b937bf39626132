// Where windows go on the screen beyond their own configuration: a start position and size for the main window
// given by the environment (a try-out with two copies puts them side by side), and the file dialog's size and place
// within the monitor's work area, so that no part of it ends under a panel or off the screen.
#pragma once

#include <optional>
#include <string_view>

#include "brivel/app/shell/app_context.hpp"
#include "brivel/app/shell/toast_position.hpp"

namespace brivel::app {

// "X,Y" in logical pixels: where the main window's top left corner goes when it is first shown.
inline constexpr const char* window_position_variable = "BRIVEL_WINDOW_POSITION";

// "WIDTH,HEIGHT" in logical pixels: the main window's size when it is first shown, instead of its own (never
// below its smallest size).
inline constexpr const char* window_size_variable = "BRIVEL_WINDOW_SIZE";

// Two whole numbers separated by a comma, each may be negative (a monitor left of or above the origin), with
// blanks allowed around them; none for any other text.
std::optional<LogicalPosition> parse_window_position(std::string_view text);

// Two whole numbers above zero separated by a comma, with blanks allowed around them; none for any other text.
std::optional<LogicalSize> parse_window_size(std::string_view text);

// A rectangle in logical pixels.
struct LogicalArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The size a file dialog asks for: roomy where there is room, never more than nine tenths of the work area.
LogicalSize file_dialog_size(const LogicalArea& work_area);

// The dialog's top left corner: centred on its owner (on the work area when it has none), then moved as little
// as needed to lie wholly within the work area.
LogicalPosition file_dialog_position(const LogicalArea& work_area, const std::optional<LogicalArea>& owner,
                                     LogicalSize size);

}  // namespace brivel::app
