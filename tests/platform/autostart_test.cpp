/*
 * Tests writing and removing the desktop entry that starts the program at sign-in. Pure functions
 * quote the program path for the Exec key and build the entry text. autostart_entry_path picks the
 * folder from XDG_CONFIG_HOME or HOME, and DesktopEntryAutostart writes or removes the file there,
 * returning failures as text. ScratchHome gives each test its own home folder and environment.
 */
#include "brivel/platform/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

// The running test binary, which is the path DesktopEntryAutostart writes into Exec.
std::filesystem::path this_program() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

TEST(DesktopExecQuoting, QuotesAndEscapesAsTheEntrySyntaxAsks) {
    struct Case {
        std::string_view argument;
        std::string_view written;
    };
    // Inside the quotes, '"', '`', '$' and '\' get a backslash, and each backslash is then doubled
    // for the entry's string escaping, so /a"b becomes "/a\\"b". '%' is doubled, and a newline or
    // tab becomes \n or \t.
    const Case cases[] = {
        {"/usr/bin/brivel-ruzuror", R"("/usr/bin/brivel-ruzuror")"},
        {"/opt/My Apps/brivel", R"("/opt/My Apps/brivel")"},
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b$c", R"("/a\\`b\\$c")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a\nb\tc", R"("/a\nb\tc")"},
    };
    for (const auto& [argument, written] : cases) EXPECT_EQ(desktop_exec_quoted(argument), written) << argument;
}

TEST(AutostartEntry, TheEntryStartsTheQuotedProgramHidden) {
    const auto text = autostart_entry_text("/opt/Brivel Ruzuror/brivel-ruzuror");
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    // The path is quoted because it holds a space.
    EXPECT_NE(text.find("\nExec=\"/opt/Brivel Ruzuror/brivel-ruzuror\" --hidden\n"), std::string::npos) << text;
    // Bytes that are not UTF-8 are written as the replacement character.
    EXPECT_NE(autostart_entry_text("/opt/\xff/b").find("Exec=\"/opt/\xEF\xBF\xBD/b\" --hidden\n"), std::string::npos);
}

TEST(AutostartEntry, InTheConfigurationHomeElseUnderHome) {
    test::ScratchHome home;
    // ScratchHome points XDG_CONFIG_HOME at its own config folder.
    EXPECT_EQ(autostart_entry_path(), home.path() / "config/autostart/BrivelDurezud.desktop");
    home.environment().unset("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart_entry_path(), home.path() / ".config/autostart/BrivelDurezud.desktop");
    home.environment().set("XDG_CONFIG_HOME", "relative/config");
    // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
    EXPECT_EQ(autostart_entry_path(), home.path() / ".config/autostart/BrivelDurezud.desktop");

    // Without any home there is nowhere to keep the entry.
    home.environment().unset("XDG_CONFIG_HOME");
    home.environment().unset("HOME");
    EXPECT_EQ(autostart_entry_path(), std::nullopt);
    // Without a path the setter fails with the text for ENOENT, os error 2.
    EXPECT_EQ(DesktopEntryAutostart().set_start_with_windows(true),
              std::unexpected(std::string(
                  "system call failed: registering start at sign-in: No such file or directory (os error 2)")));
}

TEST(DesktopEntryAutostart, WrittenWhenOnAndRemovedWhenOff) {
    test::ScratchHome home;
    const auto entry = home.path() / "config/autostart/BrivelDurezud.desktop";
    DesktopEntryAutostart autostart;

    // Turning it on twice in a row succeeds both times and leaves the same entry.
    for (int time = 0; time < 2; ++time) {
        ASSERT_EQ(autostart.set_start_with_windows(true), (std::expected<void, std::string>{}));
        EXPECT_EQ(brivel::test::read_file(entry), autostart_entry_text(this_program()));
    }
    // Nothing but the entry is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    // An older program path is replaced.
    test::write_bytes(entry, test::bytes_of(autostart_entry_text("/old/place/brivel")));
    // An entry naming another program path is rewritten to the running program.
    ASSERT_TRUE(autostart.set_start_with_windows(true).has_value());
    EXPECT_EQ(brivel::test::read_file(entry), autostart_entry_text(this_program()));

    for (int time = 0; time < 2; ++time) {
        // Turning off an entry that is already gone still succeeds.
        ASSERT_EQ(autostart.set_start_with_windows(false), (std::expected<void, std::string>{}));
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
}

TEST(DesktopEntryAutostart, OffWithoutEvenTheFolderIsNoError) {
    test::ScratchHome home;
    DesktopEntryAutostart autostart;
    EXPECT_TRUE(autostart.set_start_with_windows(false).has_value());
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config/autostart"));
}

TEST(DesktopEntryAutostart, FailuresKeepTheirTextsAndLeaveWhatIsThereAsItWas) {
    // Something that is not an entry stands where the entry goes: neither a write nor a removal may replace it.
    test::ScratchHome home;
    const auto entry = home.path() / "config/autostart/BrivelDurezud.desktop";
    std::filesystem::create_directories(entry);
    test::write_bytes(entry / "kept", test::bytes_of("kept\n"));
    DesktopEntryAutostart autostart;

    const auto written = autostart.set_start_with_windows(true);
    ASSERT_FALSE(written.has_value());
    // The write fails with EISDIR, os error 21, rather than replacing the directory.
    EXPECT_EQ(written.error(), "system call failed: registering start at sign-in: Is a directory (os error 21)");
    const auto removed = autostart.set_start_with_windows(false);
    ASSERT_FALSE(removed.has_value());
    // Removal refuses as well, and the file inside the directory stays.
    EXPECT_EQ(removed.error(), "system call failed: removing start at sign-in: Is a directory (os error 21)");
    EXPECT_EQ(brivel::test::read_file(entry / "kept"), "kept\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
}

}  // namespace
}  // namespace brivel::platform
