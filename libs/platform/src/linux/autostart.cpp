// Start at sign-in through the desktop session's autostart folder (the XDG autostart specification): the
// session starts every entry it finds there when the user signs in.
#include "brivel/platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "brivel/platform/file_io.hpp"
#include "brivel/platform/io_error.hpp"
#include "brivel/platform/utf8.hpp"
#include "linux/environment.hpp"

namespace brivel::platform {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::expected<std::filesystem::path, std::error_code> running_program() {
    char buffer[PATH_MAX + 1];
    const auto length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length < 0) return std::unexpected(last_error());
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD: an entry's values are UTF-8.
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto start = pos;
        if (decode_utf8(bytes, pos)) {
            text.append(bytes.substr(start, pos - start));
        } else {
            text.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    return text;
}

}  // namespace

std::string desktop_exec_quoted(std::string_view argument) {
    // First the command line's own quoting ('%' stands for itself only when doubled), then the escapes of
    // the entry's string values, which a reader undoes first.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::optional<std::filesystem::path> autostart_entry_path() {
    auto config = linux_env::xdg_home("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(autostart_entry_name) + ".desktop");
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brivel Ruzuror Client\n"
           "Exec=" +
           desktop_exec_quoted(lossy_utf8(program.native())) + " " + std::string(autostart_hidden_flag) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> DesktopEntryAutostart::set_start_with_windows(bool enabled) {
    const auto program = running_program();
    if (!program) return std::unexpected(io_error_text(program.error()));
    const auto entry = autostart_entry_path();
    if (!entry) {
        // No home to keep the entry in.
        return std::unexpected(
            autostart_error_text(enabled, std::make_error_code(std::errc::no_such_file_or_directory)));
    }

    if (!enabled) {
        if (::unlink(entry->c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(autostart_error_text(false, last_error()));
        }
        return {};
    }
    std::error_code created;
    std::filesystem::create_directories(entry->parent_path(), created);
    if (created) return std::unexpected(autostart_error_text(true, created));
    const auto text = autostart_entry_text(*program);
    const auto written =
        replace_file(*entry, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return std::unexpected(autostart_error_text(true, written.error()));
    return {};
}

}  // namespace brivel::platform
