/*
 * Starts file logging under data_dir. It opens the day's file by the given clock (the system clock
 * when none is given), wraps it in a BackgroundWriter and installs it with the environment's
 * filter; on failure nothing is installed.
 */
#include "brivel/log/init_logging.hpp"

#include "brivel/log/daily_file_writer.hpp"

namespace brivel::log {

std::expected<LogWriterGuard, LoggingError> init_logging(const std::filesystem::path& data_dir,
                                                         std::shared_ptr<const WallClock> clock) {
    if (!clock) clock = std::make_shared<const SystemWallClock>();
    auto file = DailyFileWriter::open(data_dir / log_folder_name, clock->now());
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_shared<BackgroundWriter>(std::move(*file));
    install(writer, Filter::from_environment(), std::move(clock));
    return LogWriterGuard(std::move(writer));
}

}  // namespace brivel::log
