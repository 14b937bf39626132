// What the fault tests share: a folder that stays for a look when a test failed, our servers on loopback with
// the PCs pointed at them, and the partial files of a receive folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_servers.hpp"

namespace brivel::faults {

// A fresh folder under the temporary folder; removed at the end when the test passed, kept (and named on
// standard error) when it failed, with the PCs' data, logs and received files in it.
class TestFolder {
public:
    TestFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brivel-faults-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TestFolder() {
        if (path_.empty()) return;
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "kept for a look: %s\n", path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Our relay and signaling server on loopback; every PC started afterwards (in this process or as a child)
// uses them, and no STUN server.
inline std::expected<e2e::TestServers, std::string> start_local_servers(const std::filesystem::path& folder) {
    auto servers = e2e::TestServers::start(e2e::RelayList::UdpThenTcp, {}, folder);
    if (!servers) return servers;
    ::setenv("BRIVEL_SIGNALING_URL", servers->url().c_str(), 1);
    ::setenv("BRIVEL_STUN", "none", 1);
    return servers;
}

// The files in the partial folder of a receive folder.
inline std::vector<std::filesystem::path> partial_files(const std::filesystem::path& receive_dir) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(receive_dir / ".brivel-partial", error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) files.push_back(it->path());
    }
    return files;
}

// The size of a file, nothing when it is not there.
inline std::optional<std::uint64_t> size_of(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    return size;
}

}  // namespace brivel::faults
