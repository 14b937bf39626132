#include "brivel/app/state/state_file.hpp"

#include <gtest/gtest.h>

#include "brivel/app/state/place.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::app {
namespace {

TEST(StateFile, TheTemporaryFileHasTheSameStemAndTheExtensionTmp) {
    EXPECT_EQ(state_file_temp_path("/d/settings.json"), "/d/settings.tmp");
    EXPECT_EQ(state_file_temp_path("/d/admin.json"), "/d/admin.tmp");
    EXPECT_EQ(state_file_temp_path("/d/queue"), "/d/queue.tmp");
}

TEST(StateFile, CreatesMissingParentFoldersAndReplacesADamagedFile) {
    test::ScratchHome home;
    const auto path = home.path() / "a" / "b" / "admin.json";
    ASSERT_TRUE(write_places_file(path, std::vector<Place>{{1, "x"}}).has_value());
    test::write_file(path, "garbage that is much longer than the new content");
    ASSERT_TRUE(write_places_file(path, {}).has_value());
    EXPECT_EQ(test::read_file(path), "[]");
}

TEST(StateFile, AFailedRenameLeavesTheTemporaryFileBesideTheOldOne) {
    test::ScratchHome home;
    // A folder that is not empty cannot be replaced by a file, whoever runs the test.
    const auto path = home.path() / "admin.json";
    std::filesystem::create_directories(path / "kept");
    auto written = write_places_file(path, std::vector<Place>{{1, "x"}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "cannot save " + path.string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(path / "kept"));
    EXPECT_EQ(test::read_file(home.path() / "admin.tmp"), "[\n  {\n    \"deviceId\": 1,\n    \"name\": \"x\"\n  }\n]");
}

// The new content is flushed to disk before it replaces the old file: a temporary file that cannot be flushed
// (here it leads to /dev/null, which takes writes but refuses to flush them) fails the write and leaves the old
// file as it was, instead of replacing it with content that a power loss could still take away.
TEST(StateFile, ContentThatCannotBeFlushedNeverReplacesTheOldFile) {
    test::ScratchHome home;
    const auto path = home.path() / "queue.json";
    ASSERT_TRUE(write_state_file(path, nlohmann::ordered_json::array({1, 2})).has_value());
    std::filesystem::create_symlink("/dev/null", state_file_temp_path(path));

    auto written = write_state_file(path, nlohmann::ordered_json::array());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "cannot save " + path.string() + ": Invalid argument (os error 22)");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(test::read_file(path), "[\n  1,\n  2\n]");
}

TEST(StateFile, AParentThatIsAFileFailsWithTheRealFilesPath) {
    test::ScratchHome home;
    test::write_file(home.path() / "blocker", "");
    const auto path = home.path() / "blocker" / "settings.json";
    auto written = write_places_file(path, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("cannot save " + path.string() + ": ")) << written.error();
    EXPECT_TRUE(written.error().ends_with(")")) << written.error();
}

TEST(StateFile, ReadingRefusesTextThatIsNotUtf8) {
    test::ScratchHome home;
    test::write_file(home.path() / "x.json", "[\"\xC3\"]");
    EXPECT_FALSE(read_state_file(home.path() / "x.json").has_value());
    EXPECT_FALSE(read_state_file(home.path() / "missing.json").has_value());
    test::write_file(home.path() / "y.json", "[]");
    EXPECT_EQ(read_state_file(home.path() / "y.json"), "[]");
}

}  // namespace
}  // namespace brivel::app
