// Opening a folder in the desktop's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brivel::shell {

// Hands the folder to the desktop's default file manager and does not wait for it. When no program could be
// started for it, a sentence a person can act on: that nothing could open the folder, why, and where the
// folder is, so that it can be found by hand.
std::expected<void, std::string> launch_folder(const std::filesystem::path& folder);

}  // namespace brivel::shell
