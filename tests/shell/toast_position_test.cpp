// Where the notification window opens: the bottom right of the primary monitor, in logical pixels.
#include "brivel/app/shell/toast_position.hpp"

#include <gtest/gtest.h>

namespace brivel::app {
namespace {

struct PositionCase {
    MonitorArea monitor;
    double scale;
    double x;
    double y;
};

TEST(ToastPosition, BottomRightOfTheMonitorInLogicalPixels) {
    const PositionCase cases[] = {
        {{0, 0, 1920, 1080}, 1.0, 1920 - 396, 1080 - 196},
        {{0, 0, 1920, 1080}, 1.5, 1280 - 396, 720 - 196},  // (884, 524)
        {{0, 0, 3840, 2160}, 2.0, 1920 - 396, 1080 - 196},
        {{1920, 0, 2560, 1440}, 1.25, 1536 + 2048 - 396, 1152 - 196},  // a monitor right of another
        {{0, -1080, 1920, 1080}, 1.0, 1524, -196},                     // a monitor above the origin
    };
    for (const auto& test : cases) {
        const auto position = toast_position(test.monitor, test.scale);
        EXPECT_DOUBLE_EQ(position.x, test.x) << "scale " << test.scale << " left " << test.monitor.left;
        EXPECT_DOUBLE_EQ(position.y, test.y) << "scale " << test.scale << " top " << test.monitor.top;
    }
}

}  // namespace
}  // namespace brivel::app
