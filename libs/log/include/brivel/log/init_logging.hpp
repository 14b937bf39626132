// Starting the program's log pipeline: daily files in the "logs" folder of the data directory, written by the
// background writer, under the filter of the BRIVEL_LOG variable when it is set and valid, else the default
// "info,transport=debug".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "brivel/log/background_writer.hpp"
#include "brivel/log/logging_error.hpp"
#include "brivel/log/wall_clock.hpp"

namespace brivel::log {

// Installs the pipeline process-wide and returns the guard of its writer. A log folder that cannot be created
// or a first file that cannot be opened is an error; nothing is installed then. `clock` stamps the records
// (the system clock when none is given).
[[nodiscard]] std::expected<LogWriterGuard, LoggingError> init_logging(
    const std::filesystem::path& data_dir, std::shared_ptr<const WallClock> clock = nullptr);

}  // namespace brivel::log
