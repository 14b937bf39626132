// The file-picker commands: choosing what to send, and the receive folder, in the system's dialog.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/commands/chosen_paths.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/platform/file_dialog.hpp"

namespace brivel::app::commands {

// The dialog's answer, delivered on the awaiting coroutine's executor.
boost::asio::awaitable<platform::FileDialogResult> open_file_dialog(platform::FileDialog& dialog,
                                                                    platform::FileDialogRequest request);

// The paths chosen in the dialog (none when cancelled), or the failure's text. While the app is locked, no
// dialog opens and the answer is "sign in first".
boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> pick_paths(
    AppState& state, platform::FileDialog& dialog, platform::FileDialogRequest request);

// Several files, or several folders; the chosen paths that still exist.
boost::asio::awaitable<std::expected<std::vector<Chosen>, std::string>> browse(AppState& state,
                                                                               platform::FileDialog& dialog,
                                                                               bool folders);

// One folder, or none when the user cancelled; the dialog opens at the current receive folder.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> browse_receive_folder(
    AppState& state, platform::FileDialog& dialog);

}  // namespace brivel::app::commands
