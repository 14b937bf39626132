// The operating-system I/O errors of the transport (sockets, name resolution) are the platform's: the
// system's message for the code followed by " (os error N)". Asio's error codes convert to std::error_code.
#pragma once

#include "brivel/platform/io_error.hpp"

namespace brivel::transport {

using platform::io_error_text;
using platform::IoError;

}  // namespace brivel::transport
