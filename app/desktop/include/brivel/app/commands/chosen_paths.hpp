// How a chosen or dropped path is shown to the interface before it is sent: its name, whether it is a folder
// and its size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivel::app::commands {

struct Chosen {
    std::filesystem::path path;  // exactly as chosen or given
    std::string name;            // the final component, or the whole path when it has none
    bool is_folder = false;      // links followed
    std::uint64_t size = 0;      // 0 for a folder

    bool operator==(const Chosen&) const = default;
};

// The record of a path that exists (links followed); nothing for one that does not or cannot be read.
std::optional<Chosen> chosen_from_path(const std::filesystem::path& path);

// The records of the paths that exist, in the given order; the others are left out silently.
std::vector<Chosen> chosen_from_paths(std::span<const std::filesystem::path> paths);

// A JSON array of objects "path", "name", "isFolder", "size"; the JSON writer's text when a path is not
// valid UTF-8.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> serialize_chosen_list(std::span<const Chosen> chosen);

}  // namespace brivel::app::commands
