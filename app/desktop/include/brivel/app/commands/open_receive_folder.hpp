// Opening the receive folder in the file manager, from the tray menu and from the interface.
#pragma once

#include <expected>
#include <string>

#include "brivel/app/commands/command_context.hpp"
#include "brivel/app/state/app_state.hpp"

namespace brivel::app::commands {

// Creates the effective receive folder with its parents and hands it to the file manager; the system's
// error text otherwise.
[[nodiscard]] std::expected<void, std::string> open_receive_folder(AppState& state,
                                                                   const FolderLauncher& launch_folder);

}  // namespace brivel::app::commands
