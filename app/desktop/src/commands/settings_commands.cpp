/*
 * Commands that read and save the user's settings, each refusing to run until the app state is
 * unlocked. Every reply pairs the stored Settings with the receive folder actually in use, which
 * default_receive_dir derives from the typed folder. Saving goes in a fixed order: trim and
 * prepare the typed folder, write the settings file, replace the in-memory copy, then apply the
 * autostart choice. The first step that fails returns its text, and the later steps are skipped.
 */
#include "brivel/app/commands/settings_commands.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/platform/io_error.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::app::commands {
namespace {

// The folder typed for receiving made ready: absolute, and created with its parents.
[[nodiscard]] std::expected<void, std::string> prepare_receive_folder(const std::string& folder) {
    const std::filesystem::path path(folder);
    // A relative folder is refused before any directory is created.
    if (!path.is_absolute()) return std::unexpected(std::string(relative_folder_text));
    std::error_code error;
    // The error_code overload does not throw, and a folder that already exists is no error, so an
    // existing folder passes unchanged.
    std::filesystem::create_directories(path, error);
    if (error) {
        return std::unexpected(fmt::format(unusable_folder_format, folder, platform::io_error_text(error)));
    }
    return {};
}

}  // namespace

SettingsView with_effective_receive_dir(Settings settings) {
    // The effective folder is computed before the settings are moved into the view, while
    // receive_dir still holds its value.
    std::string effective = default_receive_dir(settings.receive_dir).string();
    return SettingsView{std::move(settings), std::move(effective)};
}

nlohmann::ordered_json serialize_settings_view(const SettingsView& view) {
    // ordered_json keeps insertion order, so the reply always lists receiveDir, startWithWindows
    // and effectiveReceiveDir in that order.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["receiveDir"] = view.settings.receive_dir;
    value["startWithWindows"] = view.settings.start_with_windows;
    value["effectiveReceiveDir"] = view.effective_receive_dir;
    return value;
}

std::expected<SettingsView, std::string> get_settings(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    return with_effective_receive_dir(current_settings(state));
}

std::expected<SettingsView, std::string> set_settings(AppState& state, platform::Autostart& autostart,
                                                      Settings settings) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    // Trimming comes first, so a folder of only spaces becomes empty, skips preparation and leaves
    // the default in use.
    settings.receive_dir = std::string(platform::trim_white_space(settings.receive_dir));
    if (!settings.receive_dir.empty()) {
        if (auto ready = prepare_receive_folder(settings.receive_dir); !ready) {
            return std::unexpected(std::move(ready.error()));
        }
    }
    // The file is written before the in-memory copy changes, so a failed write leaves the current
    // settings as they were.
    if (auto written = write_settings_file(state.settings.file, settings); !written) {
        return std::unexpected(std::move(written.error()));
    }
    // The shared copy is replaced only when lock() yields a guard; otherwise only the file holds
    // the new values.
    if (auto current = state.settings.current.lock()) **current = settings;
    // Autostart is applied last; if it fails, the file and memory already hold the new settings
    // while the caller still gets the error.
    if (auto applied = autostart.set_start_with_windows(settings.start_with_windows); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    return with_effective_receive_dir(std::move(settings));
}

}  // namespace brivel::app::commands
