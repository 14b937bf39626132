/*
 * Tests the folder and name lookups that read environment variables. Each case sets or unsets
 * variables through a ScopedEnvironment, which puts the old values back when it goes out of scope,
 * and then calls the lookup and compares the result. Each table case gets its own
 * ScopedEnvironment inside the loop, so one case's variables are restored before the next case
 * runs.
 */
#include "brivel/platform/folders.hpp"

#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

using test::ScopedEnvironment;

struct Env {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
};

// Applies the entries in list order, so a later entry for the same name wins. A nullopt value
// unsets the variable rather than setting it empty, and the lookups treat those two cases
// differently.
void apply(ScopedEnvironment& environment, const std::vector<Env>& variables) {
    for (const auto& variable : variables) {
        if (variable.value) {
            environment.set(variable.name, *variable.value);
        } else {
            environment.unset(variable.name);
        }
    }
}

struct FolderCase {
    std::vector<Env> env;
    std::optional<std::string> expected;  // nullopt: no folder
};

// Takes a plain function pointer, so the lookup must take no arguments. A failed ASSERT_EQ returns
// from this helper, which skips the remaining cases.
void expect_folders(const std::vector<FolderCase>& cases, std::optional<std::filesystem::path> (*lookup)()) {
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        apply(environment, c.env);
        auto dir = lookup();
        // On a presence mismatch the message shows the expected path, or "(none)" when no folder
        // was expected.
        ASSERT_EQ(dir.has_value(), c.expected.has_value()) << c.expected.value_or("(none)");
        if (dir) {
            EXPECT_EQ(dir->string(), *c.expected);
        }
    }
}

TEST(Folders, LocalAppDataPrefersTheVariableThenTheXdgDataHome) {
    // An empty LOCALAPPDATA is returned as an empty path rather than falling through. A relative
    // XDG_DATA_HOME is skipped in favour of HOME plus .local/share. With all three variables unset
    // there is no folder.
    expect_folders(
        {
            {{{"LOCALAPPDATA", "/data/local"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/data/local"},
            {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, ""},
            {{{"LOCALAPPDATA", {}}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
            {{{"LOCALAPPDATA", {}}, {"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
            {{{"LOCALAPPDATA", {}}, {"XDG_DATA_HOME", {}}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
            {{{"LOCALAPPDATA", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {}}}, std::nullopt},
        },
        local_app_data_dir);
}

TEST(Folders, UserProfilePrefersTheVariableThenHome) {
    // Unlike the case above, an empty HOME gives no folder, while an empty USERPROFILE is returned
    // as it is.
    expect_folders(
        {
            {{{"USERPROFILE", "/profile"}, {"HOME", "/home/u"}}, "/profile"},
            {{{"USERPROFILE", ""}, {"HOME", "/home/u"}}, ""},
            {{{"USERPROFILE", {}}, {"HOME", "/home/u"}}, "/home/u"},
            {{{"USERPROFILE", {}}, {"HOME", ""}}, std::nullopt},
            {{{"USERPROFILE", {}}, {"HOME", {}}}, std::nullopt},
        },
        user_profile_dir);
}

TEST(Folders, ComputerNameFromTheVariableEvenEmptyButNotInvalidUtf8) {
    ScopedEnvironment environment;
    environment.set("COMPUTERNAME", "OFFICE-PC");
    EXPECT_EQ(computer_name(), "OFFICE-PC");
    environment.set("COMPUTERNAME", "");
    EXPECT_EQ(computer_name(), "");
    // The byte 0xFC here does not form valid UTF-8, so no name is returned, unlike the empty value
    // above, which is returned.
    environment.set("COMPUTERNAME", "B\xFCro");
    EXPECT_EQ(computer_name(), std::nullopt);
}

TEST(Folders, ComputerNameFallsBackToTheHostName) {
    ScopedEnvironment environment;
    environment.unset("COMPUTERNAME");
    std::array<char, 256> host{};
    // Passing size() - 1 keeps the array's last zero byte, set by value-initialisation, out of
    // reach. data() then stays terminated even if gethostname truncates the name without a
    // terminator.
    ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
    EXPECT_EQ(computer_name(), std::string(host.data()));
}

TEST(Folders, TempDirFromTmpdirElseTmp) {
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/var/scratch");
    EXPECT_EQ(temp_dir(), "/var/scratch");
    // An empty TMPDIR falls back to /tmp, just as an unset one does.
    environment.set("TMPDIR", "");
    EXPECT_EQ(temp_dir(), "/tmp");
    environment.unset("TMPDIR");
    EXPECT_EQ(temp_dir(), "/tmp");
}

}  // namespace
}  // namespace brivel::platform
