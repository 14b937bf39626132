/*
 * Places the toast at the bottom-right of a monitor: the physical bounds are divided by the scale
 * factor, then the toast's size and margins are subtracted.
 */
#include "brivel/app/shell/toast_position.hpp"

namespace brivel::app {

LogicalPosition toast_position(const MonitorArea& monitor, double scale_factor) {
    return LogicalPosition{
        .x = monitor.left / scale_factor + monitor.width / scale_factor - toast_width - toast_right_margin,
        .y = monitor.top / scale_factor + monitor.height / scale_factor - toast_height - toast_bottom_margin,
    };
}

}  // namespace brivel::app
