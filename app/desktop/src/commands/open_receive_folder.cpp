/*
 * Opens the receive folder, creating it first, at the path `default_receive_dir` derives from the
 * current settings; a creation failure is answered as I/O error text.
 */
#include "brivel/app/commands/open_receive_folder.hpp"

#include <system_error>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/platform/io_error.hpp"

namespace brivel::app::commands {

std::expected<void, std::string> open_receive_folder(AppState& state, const FolderLauncher& launch_folder) {
    const auto folder = default_receive_dir(current_settings(state).receive_dir);
    std::error_code error;
    // `create_directories` reports no error for a folder that already exists, so the launcher is
    // reached for it too.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(platform::io_error_text(error));
    return launch_folder(folder);
}

}  // namespace brivel::app::commands
