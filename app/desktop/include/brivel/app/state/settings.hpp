// What the user set: the receive folder and start at sign-in, kept in "settings.json".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brivel/app/state/json_document.hpp"

namespace brivel::app {

inline constexpr std::string_view settings_file_name = "settings.json";

struct Settings {
    std::string receive_dir;  // empty: the default receive folder
    bool start_with_windows = true;

    bool operator==(const Settings&) const = default;
};

// An object, or an array of at most the two values in field order; a missing field takes its default.
[[nodiscard]] std::expected<Settings, std::string> parse_settings(std::string_view text);
// The same for the value at `at` of a document already read.
[[nodiscard]] std::expected<Settings, std::string> read_settings(const JsonDocument& document,
                                                                 const nlohmann::json::json_pointer& at);

nlohmann::ordered_json settings_json(const Settings& settings);

// Writes "settings.json" by the state-file procedure; the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                                   const Settings& settings);

}  // namespace brivel::app
