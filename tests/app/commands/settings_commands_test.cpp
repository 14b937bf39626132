/*
 * Exercises the settings commands through CommandHarness. get_settings and set_settings round-trip
 * receiveDir and startWithWindows together with a computed effectiveReceiveDir; the folder is
 * created on disk and start at sign-in is pushed to the harness's autostart fake. The failure
 * tests pin the order of effects: path checks and folder creation come before anything is written,
 * a failed write keeps the old settings and never reaches autostart, and an autostart failure
 * comes after the file is saved. open_receive_folder creates the effective folder and hands it to
 * the harness's folder launcher.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/app/state/state_file.hpp"
#include "command_harness.hpp"

namespace brivel::app::commands::test {
namespace {

TEST(Settings, RoundTripWithTheEffectiveFolderAndStartAtSignInApplied) {
    CommandHarness harness;
    // default_receive_dir with an empty configured folder gives the folder in force while
    // receiveDir is blank.
    const std::string default_folder = default_receive_dir("").string();
    EXPECT_EQ(text_of(harness.call("get_settings")),
              nlohmann::ordered_json(
                  {{"receiveDir", ""}, {"startWithWindows", true}, {"effectiveReceiveDir", default_folder}})
                  .dump());

    // Three levels below the harness's state directory, so set_settings has to create the parents
    // as well.
    const auto folder = harness.state().history_path.parent_path() / "in" / "deep" / "folder";
    // The folder is padded with two spaces and a tab, and an unknown key other is sent. The answer
    // shows the trimmed folder and drops other.
    auto set = harness.call(
        "set_settings",
        {{"settings", {{"receiveDir", "  " + folder.string() + "\t"}, {"startWithWindows", false}, {"other", 1}}}});
    const std::string expected =
        nlohmann::ordered_json(
            {{"receiveDir", folder.string()}, {"startWithWindows", false}, {"effectiveReceiveDir", folder.string()}})
            .dump();
    EXPECT_EQ(text_of(set), expected);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "created with its parents";
    EXPECT_EQ(harness.autostart().enabled(), false);
    EXPECT_EQ(text_of(harness.call("get_settings")), expected);
    // The file on disk parses back to exactly these two fields, so the computed
    // effectiveReceiveDir is not stored.
    EXPECT_EQ(parse_settings(*read_state_file(harness.state().settings.file)), (Settings{folder.string(), false}));

    // Absent fields take their defaults; blanks mean the default folder.
    EXPECT_EQ(text_of(harness.call("set_settings", {{"settings", {{"receiveDir", "   "}}}})),
              nlohmann::ordered_json(
                  {{"receiveDir", ""}, {"startWithWindows", true}, {"effectiveReceiveDir", default_folder}})
                  .dump());
    // Omitting startWithWindows set it back to true, and autostart was enabled again.
    EXPECT_EQ(harness.autostart().enabled(), true);
}

TEST(Settings, AFolderThatIsNotAbsoluteOrCannotBeMadeIsRefusedBeforeSaving) {
    CommandHarness harness;
    // A plain file, so any folder beneath it cannot be created.
    const auto blocker = harness.state().history_path.parent_path() / "file";
    std::filesystem::create_directories(blocker.parent_path());
    { std::ofstream(blocker) << "x"; }
    // None of these is a full path; C:folder names a drive but no root. All three get the same
    // message.
    for (const char* relative : {"relative/folder", "C:folder", "./x"}) {
        EXPECT_EQ(failure_of(harness.call("set_settings", {{"settings", {{"receiveDir", relative}}}})),
                  "enter a full folder path")
            << relative;
    }
    const auto under_file = (blocker / "sub").string();
    EXPECT_EQ(failure_of(harness.call("set_settings", {{"settings", {{"receiveDir", under_file}}}})),
              "cannot use that folder (" + under_file + "): Not a directory (os error 20)");
    // Neither refusal wrote the settings file or called autostart.
    EXPECT_FALSE(std::filesystem::exists(harness.state().settings.file));
    EXPECT_EQ(harness.autostart().calls(), 0u);
}

TEST(Settings, AStartAtSignInFailureIsTheAnswerAfterTheSettingsAreSaved) {
    CommandHarness harness;
    // The autostart fake now fails every call with permission denied until it is cleared.
    harness.autostart().fail_with(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(failure_of(harness.call("set_settings", {{"settings", {{"startWithWindows", true}}}})),
              "system call failed: registering start at sign-in: Permission denied (os error 13)");
    // The failure is cleared before reading back. startWithWindows true and the existing file show
    // the save happened before autostart failed.
    harness.autostart().fail_with(std::nullopt);
    auto current = harness.call("get_settings");
    ASSERT_TRUE(current);
    EXPECT_EQ((*current)["startWithWindows"], true);
    EXPECT_TRUE(std::filesystem::exists(harness.state().settings.file));
}

TEST(Settings, ASettingsFileThatCannotBeWrittenKeepsTheOldSettings) {
    CommandHarness harness;
    const auto file = harness.state().settings.file;
    std::filesystem::create_directories(file / "in the way");  // nothing can be renamed over a full folder
    auto answer = harness.call("set_settings", {{"settings", {{"startWithWindows", false}}}});
    // Only the prefix is checked, because the rest is the platform's error text.
    EXPECT_TRUE(failure_of(answer).starts_with("cannot save " + file.string() + ": ")) << failure_of(answer);
    // The old value stays in force, and autostart was never called because saving failed first.
    EXPECT_EQ(value_of(harness.call("get_settings"))["startWithWindows"], true);
    EXPECT_EQ(harness.autostart().calls(), 0u);
}

TEST(OpenReceiveFolder, CreatesTheEffectiveFolderAndHandsItToTheFileManager) {
    CommandHarness harness;
    const auto folder = default_receive_dir("");
    EXPECT_EQ(value_of(harness.call("open_receive_folder")), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // opened_folders records every folder passed to the launcher, here just the default one.
    EXPECT_EQ(harness.opened_folders(), (std::vector<std::filesystem::path>{folder}));

    // The launcher's error text comes back unchanged as the whole failure.
    harness.fail_folder_launch("No such file or directory (os error 2)");
    EXPECT_EQ(failure_of(harness.call("open_receive_folder")), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brivel::app::commands::test
