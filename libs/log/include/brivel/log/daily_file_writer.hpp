// The log files: one per UTC day in the "logs" folder of the data directory, named "app.log." and the date
// ("app.log.2026-03-07"), opened for appending so that a restart on the same day goes on with the same file.
// Files are never deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brivel/log/line_writer.hpp"
#include "brivel/log/logging_error.hpp"
#include "brivel/log/wall_clock.hpp"

namespace brivel::log {

inline constexpr std::string_view log_folder_name = "logs";
inline constexpr std::string_view log_file_prefix = "app.log";

// "app.log.2026-03-07": the name of the file for the UTC day of `time`.
std::string daily_log_file_name(WallClock::time_point time);

// The first UTC midnight after `time`.
WallClock::time_point next_utc_midnight(WallClock::time_point time);

class DailyFileWriter final : public LineWriter {
public:
    // Opens the file of the UTC day of `now` in `folder`. When the open fails, the folder and its missing parents
    // are created and the open is tried once more.
    [[nodiscard]] static std::expected<std::unique_ptr<DailyFileWriter>, LoggingError> open(
        std::filesystem::path folder, WallClock::time_point now);

    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;
    ~DailyFileWriter() override;

    // The first text stamped at or after the next UTC midnight opens that day's file first. When the new file
    // cannot be opened, writing goes on in the old one until the following midnight.
    void write(WallClock::time_point time, std::string_view text) override;

    const std::filesystem::path& current_path() const { return path_; }

private:
    DailyFileWriter(std::filesystem::path folder, int fd, std::filesystem::path path,
                    WallClock::time_point next_midnight);

    std::filesystem::path folder_;
    int fd_;
    std::filesystem::path path_;
    WallClock::time_point next_midnight_;
};

}  // namespace brivel::log
