/*
 * Turns a LoggingError into its one-line message, and formats an errno value with the system's
 * text for it.
 */
#include "brivel/log/logging_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace brivel::log {

std::string LoggingError::display() const {
    const auto text = kind == Kind::CreateFolder ? create_folder_text : open_file_text;
    return fmt::format("{} {}: {}", text, path.string(), cause);
}

std::string os_error_text(int os_error) {
    return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

}  // namespace brivel::log
