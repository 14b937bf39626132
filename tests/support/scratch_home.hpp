// A scratch folder that stands in for the user's home, configuration, data and temporary folders, so that no
// test reads or writes the real ones or the user's real protection key.
#pragma once

#include <filesystem>

#include "file_contents.hpp"
#include "scoped_environment.hpp"
#include "scratch_folder.hpp"

namespace brivel::test {

class ScratchHome {
public:
    ScratchHome() {
        environment_.set("HOME", folder_.path().string());
        environment_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
        environment_.set("XDG_DATA_HOME", (folder_ / "data").string());
        environment_.set("LOCALAPPDATA", (folder_ / "local").string());
        environment_.set("USERPROFILE", (folder_ / "profile").string());
        environment_.set("TMPDIR", (folder_ / "tmp").string());
    }

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path key_file() const { return folder_ / "config/brivel-ruzuror/user-protection.key"; }
    ScopedEnvironment& environment() { return environment_; }

private:
    ScratchFolder folder_;
    ScopedEnvironment environment_;
};

}  // namespace brivel::test
