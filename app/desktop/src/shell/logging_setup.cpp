/*
 * Starts file logging under the data directory. Only when that succeeds does it install the panic
 * hook and a crash handler that writes into the same directory.
 */
#include "brivel/app/shell/logging_setup.hpp"

#include "brivel/log/panic.hpp"
#include "brivel/platform/crash_handler.hpp"

namespace brivel::app {

std::expected<log::LogWriterGuard, log::LoggingError> start_logging(const std::filesystem::path& data_dir) {
    auto guard = log::init_logging(data_dir);
    if (!guard) return guard;
    log::install_panic_hook();
    platform::install_crash_handler(data_dir / platform::crash_log_file_name);
    return guard;
}

}  // namespace brivel::app
