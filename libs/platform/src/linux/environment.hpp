// Reading environment variables the way the folder lookups need them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivel::platform::linux_env {

// The variable's value when it is set (possibly empty).
std::optional<std::string> variable(const char* name);

// The variable as a folder when it is set to an absolute path.
std::optional<std::filesystem::path> absolute_folder(const char* name);

// "$XDG_<kind>_HOME" when absolute, else "$HOME/<fallback>" when HOME is absolute, else nullopt.
std::optional<std::filesystem::path> xdg_home(const char* variable_name, const char* home_relative_fallback);

}  // namespace brivel::platform::linux_env
