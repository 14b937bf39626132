/*
 * Reads environment variables as optional strings and folders, treating empty or relative values
 * as unset so lookups fall back from an XDG variable to HOME.
 */
#include "linux/environment.hpp"

#include <cstdlib>

namespace brivel::platform::linux_env {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> absolute_folder(const char* name) {
    auto value = variable(name);
    // Unlike variable(), an empty value counts as absent here.
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path folder(*value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> xdg_home(const char* variable_name, const char* home_relative_fallback) {
    if (auto folder = absolute_folder(variable_name)) return folder;
    // With HOME=/home/u and fallback ".config" this gives /home/u/.config; a relative HOME gives
    // nullopt.
    if (auto home = absolute_folder("HOME")) return *home / home_relative_fallback;
    return std::nullopt;
}

}  // namespace brivel::platform::linux_env
