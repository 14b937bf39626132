/*
 * Turns system error codes into the program's I/O error wording, and keeps the numeric OS code
 * only for errors that carry one.
 */
#include "brivel/platform/io_error.hpp"

#include <fmt/format.h>

#include "brivel/log/log.hpp"

namespace brivel::platform {

IoError IoError::from(const std::error_code& error) {
    // Only these two categories hold the system's own error numbers, so only they are given the "
    // (os error N)" suffix; any other category keeps just its message.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return from_os(error.value());
    }
    return IoError{error.message(), std::nullopt};
}

IoError IoError::last_os_error() {
    return from(platform::last_os_error());
}

std::string IoError::display() const {
    if (os_code) return fmt::format("{} (os error {})", message, *os_code);
    return message;
}

std::string IoError::debug() const {
    // The braces are doubled so that fmt writes them literally.
    if (os_code) return fmt::format("Os {{ code: {}, message: {} }}", *os_code, log::debug_quoted(message));
    return fmt::format("Other({})", log::debug_quoted(message));
}

std::string io_error_text(const std::error_code& error) {
    return IoError::from(error).display();
}

std::string io_error_text(int os_error) {
    return IoError::from_os(os_error).display();
}

}  // namespace brivel::platform
