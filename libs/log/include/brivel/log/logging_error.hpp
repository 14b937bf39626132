// Why logging could not start: the log folder could not be created, or the day's log file could not be
// opened. Start-up ends on either.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brivel::log {

struct LoggingError {
    enum class Kind {
        CreateFolder,  // the folder or one of its missing parents could not be created
        OpenFile,      // the day's file could not be opened for appending
    };

    static constexpr std::string_view create_folder_text = "could not create the log folder";
    static constexpr std::string_view open_file_text = "could not open the log file";

    Kind kind = Kind::OpenFile;
    std::filesystem::path path;
    // The operating system's error, "Permission denied (os error 13)".
    std::string cause;

    // "could not open the log file /data/logs/app.log.2026-03-07: Permission denied (os error 13)".
    std::string display() const;
    bool operator==(const LoggingError&) const = default;
};

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int os_error);

}  // namespace brivel::log
