// Starting the program when the user signs in: an entry that starts it hidden, written when the setting is on
// and removed when it is off.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brivel::platform {

// The name of the entry and the flag its command line ends with.
inline constexpr std::string_view autostart_entry_name = "BrivelDurezud";
inline constexpr std::string_view autostart_hidden_flag = "--hidden";

inline constexpr std::string_view registering_autostart_context = "registering start at sign-in";
inline constexpr std::string_view removing_autostart_context = "removing start at sign-in";

class Autostart {
public:
    virtual ~Autostart() = default;

    // Writes the entry when `enabled` (replacing earlier data), removes it when not (an entry that is already
    // missing counts as removed). Either the entry is as asked, or an error text comes back and the entry is
    // as before: "system call failed: registering start at sign-in: ..." or "... removing start at sign-in: ...".
    [[nodiscard]] virtual std::expected<void, std::string> set_start_with_windows(bool enabled) = 0;
};

// The entry of the user's desktop session: "BrivelDurezud.desktop" in the autostart folder of the XDG
// configuration home, whose command line is the running program's path, quoted, and "--hidden". It is written
// whole under another name and then renamed over the old one, so a reader never sees half an entry.
class DesktopEntryAutostart final : public Autostart {
public:
    std::expected<void, std::string> set_start_with_windows(bool enabled) override;
};

// The entry's file: "$XDG_CONFIG_HOME/autostart/BrivelDurezud.desktop" (XDG_CONFIG_HOME when absolute, else
// "$HOME/.config"); nullopt when neither is known.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text for a program path: the quoted path and "--hidden" as its command line.
std::string autostart_entry_text(const std::filesystem::path& program);

// `argument` quoted for a desktop entry's command line: in double quotes, with '"', '`', '$' and '\' escaped
// by a backslash, and the backslashes doubled again as the entry's string syntax asks.
std::string desktop_exec_quoted(std::string_view argument);

// The error text of a failed write (`enabled`) or removal of the entry.
std::string autostart_error_text(bool enabled, std::error_code error);

// An entry kept in memory: for tests, and for a build without a desktop session. It remembers what was last
// asked for and can be told to fail as the system would.
class MemoryAutostart final : public Autostart {
public:
    [[nodiscard]] std::expected<void, std::string> set_start_with_windows(bool enabled) override;

    // Whether the entry exists; none until the first successful call.
    std::optional<bool> enabled() const;
    // How many calls were made, failed ones included.
    std::size_t calls() const;
    // From now on every call fails with this system error (none: succeed again).
    void fail_with(std::optional<std::error_code> error);

private:
    mutable std::mutex mutex_;
    std::optional<bool> enabled_;
    std::size_t calls_ = 0;
    std::optional<std::error_code> failure_;
};

}  // namespace brivel::platform
