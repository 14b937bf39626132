// A fresh folder under the system's temporary folder, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::test {

// Owns one folder made by mkdtemp. Copying is deleted so that only one object removes the folder.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brivel-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside the buffer and creates the folder. That is
        // why the mutable pattern.data() is passed and the result is stored.
        path_ = ::mkdtemp(pattern.data());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    // Parent folders are created first. The temporary stream is flushed and closed at the end of
    // the statement.
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // The span views the caller's characters in place and is valid only while they live.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace brivel::test
