// The state files of the data directory ("settings.json", "admin.json", "queue.json"): written whole as
// pretty JSON through a temporary file of the same stem with the extension "tmp", then moved over the old
// file; read whole as UTF-8 text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace brivel::app {

inline constexpr std::string_view cannot_save_format = "cannot save {}: {}";

// "cannot save <path>: <I/O error>".
std::string cannot_save_error(std::error_code error, const std::filesystem::path& path);

// The file's path with its extension replaced by "tmp".
std::filesystem::path state_file_temp_path(const std::filesystem::path& path);

// Pretty JSON with two spaces per level and no final line feed; the JSON writer's error text when a string
// is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> pretty_json(const nlohmann::ordered_json& value);

// Creates the parent folders, writes the temporary file and flushes it to disk, renames it over `path` and
// flushes the folder, so that after a power loss the file holds its old content or the new one, whole. Failures
// read "cannot save <path>: <I/O error>" with the real file's path; the old file is then untouched, and after a
// failed rename the temporary file stays.
[[nodiscard]] std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                                const nlohmann::ordered_json& value);

// The file's whole content when it can be read and is valid UTF-8.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

}  // namespace brivel::app
