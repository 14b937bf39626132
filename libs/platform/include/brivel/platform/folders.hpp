// The folders and names the program takes from its environment. Variables of the Windows profile are
// honoured when set (so a test or a user can point the program elsewhere); otherwise the usual places of
// this system are used. An empty result means the caller has to pick its own fall-back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivel::platform {

// "LOCALAPPDATA" when set, whatever its value; else the XDG data home ("$XDG_DATA_HOME" when absolute,
// else "$HOME/.local/share"); nullopt when none of these is available.
std::optional<std::filesystem::path> local_app_data_dir();

// "USERPROFILE" when set, whatever its value; else "$HOME" when set and not empty; else nullopt.
std::optional<std::filesystem::path> user_profile_dir();

// "COMPUTERNAME" when set and valid UTF-8, even when empty; nullopt when it is set but not valid UTF-8.
// When it is unset, the host name, or nullopt when that cannot be read or is empty or not valid UTF-8.
std::optional<std::string> computer_name();

// "$TMPDIR" when set and not empty, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace brivel::platform
