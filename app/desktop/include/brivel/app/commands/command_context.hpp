// What the commands reach beside their arguments: the application handle (the managed state, the signaling
// set-up used to reach another PC, the run time that carries the task commands and its blocking pool) and the
// desktop services (file dialog, start at sign-in, opening a folder). Built once at start-up; it must outlive
// every command task, so it lives as long as the program.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/platform/autostart.hpp"
#include "brivel/platform/file_dialog.hpp"

namespace brivel::app::commands {

// Opens a folder in the file manager without waiting for it; the system's error text when it cannot.
using FolderLauncher = std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;

// The limits of the check of a place's number. Production uses the defaults; tests shorten them.
struct PlaceCheckTimings {
    PeerTimings peer;                                                             // reaching the PC, signing in
    std::chrono::steady_clock::duration confirmation = std::chrono::seconds(20);  // the answer to `CheckOnly`
};

struct CommandContext {
    AppHandle& app;
    platform::FileDialog& file_dialog;
    platform::Autostart& autostart;
    FolderLauncher launch_folder;
    PlaceCheckTimings place_check;
};

}  // namespace brivel::app::commands
