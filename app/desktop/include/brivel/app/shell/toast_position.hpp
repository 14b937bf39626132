// Where the notification window of a finished receive opens: the bottom right corner of the primary monitor,
// clear of its edge and of a task bar at the bottom.
#pragma once

namespace brivel::app {

inline constexpr int toast_width = 380;   // logical pixels
inline constexpr int toast_height = 132;  // logical pixels
inline constexpr int toast_right_margin = 16;
inline constexpr int toast_bottom_margin = 64;

// The monitor's whole area (not its work area), in physical pixels.
struct MonitorArea {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// The window's top left corner in logical pixels: the monitor's right and bottom edges divided by the scale
// factor, less the window's size and the margins.
LogicalPosition toast_position(const MonitorArea& monitor, double scale_factor);

}  // namespace brivel::app
