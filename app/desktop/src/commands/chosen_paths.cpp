/*
 * Turns paths the user picked into entries with a display name, a folder flag and a size, and
 * serialises such a list into a JSON array. Paths that do not exist or cannot be checked are
 * dropped; a file whose size cannot be read reports 0; one path whose text is not valid UTF-8
 * fails the whole list.
 */
#include "brivel/app/commands/chosen_paths.hpp"

#include <system_error>

#include "brivel/app/jobs/job.hpp"
#include "brivel/platform/utf8.hpp"
#include "brivel/transfer/path_text.hpp"

namespace brivel::app::commands {

std::optional<Chosen> chosen_from_path(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // `status` follows links; a failed check or a missing target gives no entry, so
    // `chosen_from_paths` silently skips that path.
    if (error || !std::filesystem::exists(status)) return std::nullopt;
    const bool is_folder = std::filesystem::is_directory(status);
    std::uint64_t size = 0;
    if (!is_folder) {
        size = std::filesystem::file_size(path, error);
        // A folder's size stays 0; a file whose size lookup fails also reports 0 rather than being
        // dropped.
        if (error) size = 0;
    }
    return Chosen{path, transfer::path_display_name(path), is_folder, size};
}

std::vector<Chosen> chosen_from_paths(std::span<const std::filesystem::path> paths) {
    std::vector<Chosen> chosen;
    for (const auto& path : paths) {
        if (auto one = chosen_from_path(path)) chosen.push_back(std::move(*one));
    }
    return chosen;
}

std::expected<nlohmann::ordered_json, std::string> serialize_chosen_list(std::span<const Chosen> chosen) {
    auto list = nlohmann::ordered_json::array();
    for (const Chosen& one : chosen) {
        const std::string& path = one.path.native();
        // One invalid path fails the whole list with `invalid_path_text`; nothing partial is
        // returned.
        if (!platform::is_valid_utf8(path)) return std::unexpected(std::string(invalid_path_text));
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["path"] = path;
        item["name"] = one.name;
        item["isFolder"] = one.is_folder;
        item["size"] = one.size;
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace brivel::app::commands
