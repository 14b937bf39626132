// The settings commands: reading them with the receive folder really in use, and changing them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/settings.hpp"
#include "brivel/platform/autostart.hpp"

namespace brivel::app::commands {

inline constexpr std::string_view relative_folder_text = "enter a full folder path";
inline constexpr std::string_view unusable_folder_format = "cannot use that folder ({}): {}";

struct SettingsView {
    Settings settings;
    std::string effective_receive_dir;  // where receiving really puts files
};

SettingsView with_effective_receive_dir(Settings settings);
nlohmann::ordered_json serialize_settings_view(const SettingsView& view);

[[nodiscard]] std::expected<SettingsView, std::string> get_settings(AppState& state);

// Validates the receive folder (creating it), saves "settings.json", takes the settings into the state and
// applies start at sign-in, in that order; a failure stops where it happens.
[[nodiscard]] std::expected<SettingsView, std::string> set_settings(AppState& state, platform::Autostart& autostart,
                                                                    Settings settings);

}  // namespace brivel::app::commands
