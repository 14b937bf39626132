/*
 * Checks how a list of places is read and written. A table of texts fed to parse_places shows
 * which forms are accepted: objects with deviceId and name in any key order, extra keys allowed,
 * or two-value arrays. It also shows that one bad entry refuses the whole list. The write tests
 * check the exact pretty text write_places_file leaves in a scratch home and that it parses back.
 * The last test checks how format_device_id groups digits.
 */
#include <optional>

#include <gtest/gtest.h>

#include "brivel/app/state/device_id.hpp"
#include "brivel/app/state/place.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::app {
namespace {

// One table row: name labels the test, and an empty expected means parse_places must fail; the
// error text itself is not checked.
struct PlacesCase {
    const char* name;
    std::string_view text;
    std::optional<std::vector<Place>> expected;
};

// Names the case in test output.
void PrintTo(const PlacesCase& c, std::ostream* os) {
    *os << c.name;
}

class PlacesReading : public ::testing::TestWithParam<PlacesCase> {};

// On success the whole vector is compared, so both order and duplicates matter.
TEST_P(PlacesReading, AcceptsTheDocumentedFormsOnly) {
    const auto& c = GetParam();
    auto places = parse_places(c.text);
    if (c.expected) {
        ASSERT_TRUE(places.has_value()) << places.error();
        EXPECT_EQ(*places, *c.expected);
    } else {
        EXPECT_FALSE(places.has_value());
    }
}

using Places = std::vector<Place>;

// The last lambda turns each case name into the test name suffix, so names must stay unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, PlacesReading,
    ::testing::Values(
        PlacesCase{"empty", "[]", Places{}},
        PlacesCase{"objects_in_order", R"([{"deviceId": 2, "name": "b"}, {"name": "a", "deviceId": 1, "x": 0}])",
                   Places{{2, "b"}, {1, "a"}}},
        PlacesCase{"array_form", R"([[123456789, "Office"]])", Places{{123456789, "Office"}}},
        PlacesCase{"same_id_twice_kept", R"([[7, "a"], [7, "b"]])", Places{{7, "a"}, {7, "b"}}},
        PlacesCase{"largest_id", R"([[18446744073709551615, "max"]])", Places{{18446744073709551615u, "max"}}},
        PlacesCase{"one_lacks_name_drops_all", R"([{"deviceId": 1, "name": "a"}, {"deviceId": 2}])", std::nullopt},
        PlacesCase{"lacks_device_id", R"([{"name": "a"}])", std::nullopt},
        PlacesCase{"negative_id", R"([[-1, "a"]])", std::nullopt},
        PlacesCase{"fractional_id", R"([[1.5, "a"]])", std::nullopt},
        PlacesCase{"id_beyond_64_bits", R"([[18446744073709551616, "a"]])", std::nullopt},
        PlacesCase{"id_as_text", R"([["1", "a"]])", std::nullopt}, PlacesCase{"short_array", R"([[1]])", std::nullopt},
        PlacesCase{"long_array", R"([[1, "a", 2]])", std::nullopt},
        PlacesCase{"repeated_key", R"([{"deviceId": 1, "name": "a", "name": "b"}])", std::nullopt},
        PlacesCase{"not_a_list", R"({"deviceId": 1, "name": "a"})", std::nullopt},
        PlacesCase{"trailing_comma", R"([[1, "a"],])", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PlacesFile, IsWrittenPrettyWithDeviceIdFirst) {
    test::ScratchHome home;
    const auto path = home.path() / places_file_name;
    // Büro checks that non-ASCII text is written as raw UTF-8, not as an escape.
    const Places places{{42, "Büro"}, {123456789, "x"}};
    ASSERT_TRUE(write_places_file(path, places).has_value());
    // Two-space indentation, deviceId before name, and no line feed after the closing bracket.
    EXPECT_EQ(test::read_file(path),
              "[\n  {\n    \"deviceId\": 42,\n    \"name\": \"Büro\"\n  },\n"
              "  {\n    \"deviceId\": 123456789,\n    \"name\": \"x\"\n  }\n]");
    EXPECT_EQ(parse_places(test::read_file(path)), places);
}

TEST(PlacesFile, AnEmptyListIsWrittenAsEmptyBrackets) {
    test::ScratchHome home;
    const auto path = home.path() / places_file_name;
    // An empty list is written as two brackets on one line, not as an indented empty array.
    ASSERT_TRUE(write_places_file(path, {}).has_value());
    EXPECT_EQ(test::read_file(path), "[]");
}

// Ids are zero-padded to nine digits in three groups; 1234567890 has ten digits, so the extra
// digit stays in the last group as 7890.
TEST(DeviceIdFormat, GroupsNineDigitsAndKeepsExtraDigitsInTheLastGroup) {
    EXPECT_EQ(format_device_id(123456789), "123 456 789");
    EXPECT_EQ(format_device_id(42), "000 000 042");
    EXPECT_EQ(format_device_id(0), "000 000 000");
    EXPECT_EQ(format_device_id(1234567890), "123 456 7890");
}

}  // namespace
}  // namespace brivel::app
