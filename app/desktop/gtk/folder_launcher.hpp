// Opening a folder in the desktop's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brivel::shell {

// Hands the folder to the desktop's default file manager and does not wait for it; the system's text when
// no program could be started for it.
std::expected<void, std::string> launch_folder(const std::filesystem::path& folder);

}  // namespace brivel::shell
