// Where the shell puts windows beyond their configuration, and which windows may call the program.
#include "brivel/app/shell/window_placement.hpp"

#include <gtest/gtest.h>

namespace brivel::app {
namespace {

TEST(WindowPosition, TwoWholeNumbersAreAPositionAndAnythingElseIsNone) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<double, double>> position;
    };
    const Case cases[] = {
        {"100,50", std::pair{100.0, 50.0}},
        {" 1100 , 80 ", std::pair{1100.0, 80.0}},
        {"-1920,0", std::pair{-1920.0, 0.0}},  // a monitor left of the origin
        {"", std::nullopt},
        {"100", std::nullopt},
        {"100,", std::nullopt},
        {",50", std::nullopt},
        {"100,50,7", std::nullopt},
        {"10.5,3", std::nullopt},
        {"x,y", std::nullopt},
        {"99999999999,1", std::nullopt},
    };
    for (const auto& test : cases) {
        const auto position = parse_window_position(test.text);
        ASSERT_EQ(position.has_value(), test.position.has_value()) << "'" << test.text << "'";
        if (!position) continue;
        EXPECT_EQ(position->x, test.position->first) << test.text;
        EXPECT_EQ(position->y, test.position->second) << test.text;
    }
}

TEST(WindowSize, TwoWholeNumbersAboveZeroAreASizeAndAnythingElseIsNone) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<int, int>> size;
    };
    const Case cases[] = {
        {"960,720", std::pair{960, 720}},
        {" 1040 , 720 ", std::pair{1040, 720}},
        {"0,720", std::nullopt},
        {"960,-720", std::nullopt},
        {"960", std::nullopt},
        {"960,720,1", std::nullopt},
        {"960.5,720", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test : cases) {
        const auto size = parse_window_size(test.text);
        ASSERT_EQ(size.has_value(), test.size.has_value()) << "'" << test.text << "'";
        if (!size) continue;
        EXPECT_EQ(size->width, test.size->first) << test.text;
        EXPECT_EQ(size->height, test.size->second) << test.text;
    }
}

TEST(FileDialogPlacement, TheDialogFitsTheWorkAreaAndSitsOverItsOwner) {
    struct Case {
        LogicalArea work_area;
        std::optional<LogicalArea> owner;
        int width, height, x, y;
    };
    const Case cases[] = {
        // Room enough: the roomy size, centred on the owner.
        {{0, 0, 1920, 1040}, LogicalArea{440, 180, 1040, 720}, 900, 640, 510, 220},
        // 1600 x 1000 with a 40-pixel panel at the bottom: the whole dialog stays above the panel.
        {{0, 0, 1600, 960}, LogicalArea{500, 400, 1040, 720}, 900, 640, 570, 320},
        // A small screen: nine tenths of it, pushed in from the owner's place off its edge.
        {{0, 0, 800, 600}, LogicalArea{400, 300, 1040, 720}, 720, 540, 80, 60},
        // No owner: the work area's centre; a panel at the top moves the area's origin.
        {{0, 32, 1920, 1048}, std::nullopt, 900, 640, 510, 236},
        // A second monitor right of the first.
        {{1920, 0, 1280, 1024}, LogicalArea{1800, 100, 1040, 720}, 900, 640, 1920, 140},
    };
    for (const auto& test : cases) {
        const auto size = file_dialog_size(test.work_area);
        EXPECT_EQ(size.width, test.width) << test.work_area.width;
        EXPECT_EQ(size.height, test.height) << test.work_area.height;
        const auto position = file_dialog_position(test.work_area, test.owner, size);
        EXPECT_EQ(position.x, test.x) << test.work_area.width;
        EXPECT_EQ(position.y, test.y) << test.work_area.height;
        EXPECT_LE(position.x + size.width, test.work_area.x + test.work_area.width);
        EXPECT_LE(position.y + size.height, test.work_area.y + test.work_area.height);
    }
}

TEST(BridgeWindows, OnlyTheListedWindowsMayCallTheProgram) {
    EXPECT_TRUE(may_call_program("main"));
    EXPECT_TRUE(may_call_program("toast"));
    EXPECT_FALSE(may_call_program("Main"));
    EXPECT_FALSE(may_call_program("dialog"));
    EXPECT_FALSE(may_call_program(""));
}

}  // namespace
}  // namespace brivel::app
