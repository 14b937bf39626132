// State files nested deeper than any the program writes: refused with the reader's text, at a cost that does not
// grow with the square of the depth (a million levels once took memory for half a million million path steps).
#include <string>

#include <gtest/gtest.h>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/place.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/settings.hpp"

namespace brivel::app {
namespace {

// `depth` arrays, one inside the other, under an unknown key of a settings object.
std::string settings_nested(std::size_t depth) {
    return R"({"x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(JsonNesting, OneHundredTwentyEightLevelsAreReadAndOneMoreIsRefused) {
    // The settings object is the first level.
    EXPECT_TRUE(parse_settings(settings_nested(127)).has_value());
    const auto refused = parse_json_document(settings_nested(128));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 134");
}

TEST(JsonNesting, BracketsInsideStringsDoNotCount) {
    const std::string text = R"({"x": ")" + std::string(500, '[') + R"(\"[", "y": [[1]]})";
    EXPECT_TRUE(parse_json_document(text).has_value());
    const std::string deep = "\n" + std::string(130, '[') + std::string(130, ']');
    const auto refused = parse_json_document(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 2 column 129");
}

TEST(JsonNesting, AnErrorBeforeTheDeepPartIsTheOneReported) {
    const auto refused = parse_json_document("[x" + std::string(200, '['));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().find("recursion"), std::string::npos) << refused.error();
}

TEST(JsonNesting, AMillionLevelsInEveryStateFileAreRefused) {
    const std::string hostile = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string expected = "recursion limit exceeded at line 1 column 129";
    EXPECT_EQ(parse_settings(hostile).error(), expected);
    EXPECT_EQ(parse_places(hostile).error(), expected);
    EXPECT_EQ(parse_queue(hostile).error(), expected);
    const std::string objects = [] {
        std::string text;
        for (int i = 0; i < 300'000; ++i) text += R"({"a":)";
        return text;
    }();
    EXPECT_EQ(parse_queue(objects).error(), "recursion limit exceeded at line 1 column 641");
}

}  // namespace
}  // namespace brivel::app
