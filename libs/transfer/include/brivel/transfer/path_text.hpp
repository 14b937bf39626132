// Paths as text for display: job titles, names in the history, chosen paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivel::transfer {

// The whole path as text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// The path's final component ("report.pdf" of "/data/report.pdf", "x" of "/a/x/"), or nothing when it has
// none: the root, ".", or a path that ends in "..".
std::optional<std::filesystem::path> final_component(const std::filesystem::path& path);

// The final component as text, or the whole path as text when it has none.
std::string path_display_name(const std::filesystem::path& path);

}  // namespace brivel::transfer
