// Files to send and the check that what arrived is the same, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brivel::e2e {

// Writes `size` pseudo-random bytes (a fixed sequence for each seed), creating missing folders.
void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed);

// Writes `count` files of `size` bytes named "f00000.bin"... into `folder`, spread over subfolders of at most
// 1,000 files each ("d000", "d001", ...) when `count` is above 1,000.
void write_many_files(const std::filesystem::path& folder, std::size_t count, std::uint64_t size, std::uint64_t seed);

// Nothing when both trees hold the same relative file names with the same contents (the partial-files
// folder ".brivel-partial" is left out); otherwise what differs first.
std::optional<std::string> tree_difference(const std::filesystem::path& expected, const std::filesystem::path& actual);

// Nothing when both files have the same contents; otherwise what differs.
std::optional<std::string> file_difference(const std::filesystem::path& expected, const std::filesystem::path& actual);

// The sum of the sizes of the regular files under `folder`, and their number.
struct TreeSize {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};
TreeSize tree_size(const std::filesystem::path& folder);

}  // namespace brivel::e2e
