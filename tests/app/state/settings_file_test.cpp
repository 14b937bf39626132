/*
 * Checks how settings are read and written. A table fed to parse_settings covers the object form,
 * with optional receiveDir and startWithWindows and unknown keys ignored. It also covers the array
 * form, with a folder and then an optional flag, and the strict document rules that refuse
 * everything else. The write test checks escaping, pretty layout, removal of the temporary file
 * and a lossless read back.
 */
#include <optional>

#include <gtest/gtest.h>

#include "brivel/app/state/settings.hpp"
#include "brivel/app/state/state_file.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::app {
namespace {

struct SettingsCase {
    const char* name;
    std::string_view text;
    std::optional<Settings> expected;  // nullopt: not accepted, the caller falls back to the defaults
};

// Names the case in test output.
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsReading : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsReading, AcceptsTheDocumentedFormsOnly) {
    const auto& c = GetParam();
    auto settings = parse_settings(c.text);
    if (c.expected) {
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(*settings, *c.expected);
    } else {
        EXPECT_FALSE(settings.has_value());
    }
}

// The expected values show the defaults: a missing flag reads as true and a missing folder as
// empty text. Null values, wrong types, a byte order mark, empty text, comments, trailing text and
// a second document are all refused. A key repeated at the top level is refused even when unknown.
// A repeat nested inside an ignored value is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReading,
    ::testing::Values(
        SettingsCase{"only_receive_dir", R"({"receiveDir": "D:\\in"})", Settings{"D:\\in", true}},
        SettingsCase{"off_with_unknown_key", R"({"startWithWindows": false, "theme": {"a": [1, 2]}})",
                     Settings{"", false}},
        SettingsCase{"array_with_folder_only", R"(["/srv/in"])", Settings{"/srv/in", true}},
        SettingsCase{"array_with_both", R"(["x", false])", Settings{"x", false}},
        SettingsCase{"empty_array", "[]", Settings{}}, SettingsCase{"empty_object", "{}", Settings{}},
        SettingsCase{"white_space_around", " \r\n\t{\"receiveDir\": \"a\"}\n\n ", Settings{"a", true}},
        SettingsCase{"unicode_text", R"({"receiveDir": "C:\\Üb\u00e9r"})", Settings{"C:\\Üb\u00e9r", true}},
        SettingsCase{"unknown_key_repeated_inside_ignored_value", R"({"x": {"k": 1, "k": 2}})", Settings{}},
        SettingsCase{"receive_dir_is_a_number", R"({"receiveDir": 5})", std::nullopt},
        SettingsCase{"start_is_a_string", R"({"startWithWindows": "false"})", std::nullopt},
        SettingsCase{"receive_dir_is_null", R"({"receiveDir": null})", std::nullopt},
        SettingsCase{"trailing_character", R"({"receiveDir": "a"}x)", std::nullopt},
        SettingsCase{"second_value", R"({} {})", std::nullopt},
        SettingsCase{"repeated_key", R"({"receiveDir": "a", "receiveDir": "b"})", std::nullopt},
        SettingsCase{"repeated_unknown_key", R"({"x": 1, "x": 2})", std::nullopt},
        SettingsCase{"three_elements", R"(["a", true, 1])", std::nullopt},
        SettingsCase{"array_wrong_order", R"([true])", std::nullopt}, SettingsCase{"a_string", R"("a")", std::nullopt},
        SettingsCase{"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt}, SettingsCase{"empty_text", "", std::nullopt},
        SettingsCase{"comment", "{} // note", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The backslash, quote and line feed in the folder must be escaped when written and restored when
// read back.
TEST(SettingsFile, IsWrittenAsPrettyJsonInFieldOrderWithoutFinalLineFeed) {
    test::ScratchHome home;
    const auto path = home.path() / "data" / settings_file_name;
    ASSERT_TRUE(write_settings_file(path, Settings{"C:\\\"quoted\"\n", false}).has_value());
    EXPECT_EQ(test::read_file(path),
              "{\n  \"receiveDir\": \"C:\\\\\\\"quoted\\\"\\n\",\n  \"startWithWindows\": false\n}");
    // After a successful write the temporary file beside the target is gone.
    EXPECT_FALSE(std::filesystem::exists(state_file_temp_path(path)));
    auto back = parse_settings(test::read_file(path));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (Settings{"C:\\\"quoted\"\n", false}));
}

}  // namespace
}  // namespace brivel::app
