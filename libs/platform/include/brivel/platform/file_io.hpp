// Whole-file reads and replacements: the small files of the secret store, and whole reads elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace brivel::platform {

// The file's bytes; nullopt when the file or one of its folders does not exist.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file_if_exists(
    const std::filesystem::path& path);

// Writes the bytes to a new temporary file beside `path` (mode 0600), flushes it to disk and renames it over
// `path`, so a reader sees the old content or the new one, whole. An existing regular file without any write
// permission is left alone and the call fails with "permission denied".
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> bytes);

}  // namespace brivel::platform
