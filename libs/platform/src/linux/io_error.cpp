#include "brivel/platform/io_error.hpp"

#include <cerrno>

namespace brivel::platform {

IoError IoError::from_os(int os_error) {
    // The system category words a code with the system's own strerror text.
    return IoError{std::system_category().message(os_error), os_error};
}

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

}  // namespace brivel::platform
