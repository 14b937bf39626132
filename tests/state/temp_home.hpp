// A scratch folder per test, with the profile variables pointed into it so that nothing touches the real
// home of the user running the tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace brivel::test {

// Each instance points the profile variables at a fresh folder and puts back their earlier values
// when destroyed; copies are deleted because two owners would restore the variables and remove the
// folder twice.
class TempHome {
public:
    TempHome() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Outside a running test the name is "state"; a parameterised test such as
        // "Suite/P.Case/0" becomes "Suite_P.Case_0", so the name stays one path component.
        std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "state";
        for (auto& c : name) {
            if (c == '/') c = '_';
        }
        // The process ID keeps test programs that run side by side out of each other's folders.
        root_ = std::filesystem::temp_directory_path() / ("brivel-test-" + std::to_string(::getpid()) + "-" + name);
        // Clears whatever an earlier run with the same process ID and test name left behind.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        set("LOCALAPPDATA", (root_ / "local").string());
        set("USERPROFILE", (root_ / "profile").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("HOME", (root_ / "home").string());
        set("TMPDIR", (root_ / "tmp").string());
    }
    ~TempHome() {
        // Only variables that went through `set` are restored, each to the value it had before the
        // first such call.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Sets or (with nullopt) unsets a variable for the rest of the test.
    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first call for a name saves the value, so a second `set` does not replace the
        // original with the test's own value.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace brivel::test
