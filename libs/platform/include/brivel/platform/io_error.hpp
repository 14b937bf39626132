// An operating-system I/O error as every message of the program words it: the system's message for the
// error code followed by " (os error N)", for example "Permission denied (os error 13)".
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace brivel::platform {

struct IoError {
    // The system's message, or the whole text of an error that has no OS code.
    std::string message;
    std::optional<int> os_code;

    static IoError from_os(int os_error);
    // An error of the system or generic category keeps its code; any other keeps its message only.
    static IoError from(const std::error_code& error);
    // The calling thread's last system error (errno).
    static IoError last_os_error();

    // "<message> (os error <code>)" for an OS error, else the message.
    std::string display() const;
    // `Os { code: 13, message: "Permission denied" }` or `Other("...")`.
    std::string debug() const;
    bool operator==(const IoError&) const = default;
};

// IoError::from(error).display() and IoError::from_os(os_error).display().
std::string io_error_text(const std::error_code& error);
std::string io_error_text(int os_error);

// The calling thread's last system error (errno) as an error code.
std::error_code last_os_error();

}  // namespace brivel::platform
