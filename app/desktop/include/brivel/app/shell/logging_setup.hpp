// The logging steps of start-up, in their order: the log pipeline in the "logs" folder of the data directory,
// the panic hook, and the crash handler recording into "crash.log" in the data directory.
#pragma once

#include <expected>
#include <filesystem>

#include "brivel/log/init_logging.hpp"

namespace brivel::app {

// The guard of the log writer, to be held for as long as start-up runs, or the error that ends start-up (the
// log folder or the day's file could not be opened; then neither hook is installed and nothing is logged).
[[nodiscard]] std::expected<log::LogWriterGuard, log::LoggingError> start_logging(
    const std::filesystem::path& data_dir);

}  // namespace brivel::app
