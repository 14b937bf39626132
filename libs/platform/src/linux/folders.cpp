/*
 * Resolves user folders, the temporary folder and the computer name. The first three honour the
 * Windows-named variables LOCALAPPDATA, USERPROFILE and COMPUTERNAME when they are set, even to an
 * empty value. Only then do they turn to XDG, HOME or gethostname.
 */
#include "brivel/platform/folders.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>

#include "brivel/platform/utf8.hpp"
#include "linux/environment.hpp"

namespace brivel::platform {
namespace {

std::optional<std::string> host_name() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name is still
    // terminated.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    std::string name(buffer.data());
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    // Any set value is used, even an empty one, which yields an empty path.
    if (auto value = linux_env::variable("LOCALAPPDATA")) return std::filesystem::path(*value);
    return linux_env::xdg_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_profile_dir() {
    if (auto value = linux_env::variable("USERPROFILE")) return std::filesystem::path(*value);
    auto home = linux_env::variable("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

std::optional<std::string> computer_name() {
    if (auto value = linux_env::variable("COMPUTERNAME")) {
        // An invalid COMPUTERNAME gives nullopt without falling back to the host name.
        if (!is_valid_utf8(*value)) return std::nullopt;
        return value;
    }
    return host_name();
}

std::filesystem::path temp_dir() {
    auto value = linux_env::variable("TMPDIR");
    // An unset or empty TMPDIR means /tmp.
    if (!value || value->empty()) return "/tmp";
    return std::filesystem::path(*value);
}

}  // namespace brivel::platform
