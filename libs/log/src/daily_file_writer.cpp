/*
 * Writes formatted log lines to one file per UTC day inside a log folder. DailyFileWriter::open
 * opens the first day's file, creating the folder when needed, and records the next UTC midnight.
 * write compares each record's own time with that midnight and switches to the new day's file
 * before writing. Files are opened for appending as raw descriptors, and the writer owns and
 * closes the current one.
 */
#include "brivel/log/daily_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace brivel::log {
namespace {

// The file descriptor of `path` opened for appending (created when missing), or the errno of the failure.
[[nodiscard]] std::expected<int, int> open_appending(const std::filesystem::path& path) {
    // O_APPEND puts each write at the file's end, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

// Opens `path`; when that fails, creates `folder` with its missing parents and tries once more.
[[nodiscard]] std::expected<int, LoggingError> open_creating_folder(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& path) {
    // The folder is created only after a first failed open, so the usual case costs one system
    // call; the first failure's errno is not kept.
    if (auto fd = open_appending(path)) return *fd;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(LoggingError{LoggingError::Kind::CreateFolder, folder, os_error_text(error.value())});
    }
    auto fd = open_appending(path);
    if (!fd) return std::unexpected(LoggingError{LoggingError::Kind::OpenFile, path, os_error_text(fd.error())});
    return *fd;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        // A failure other than an interruption, or a write of nothing, ends the attempt silently
        // with the rest unwritten; a partial write loops on the remainder.
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string daily_log_file_name(WallClock::time_point time) {
    // The date is the UTC day of the time, giving "{log_file_prefix}.YYYY-MM-DD" with a
    // zero-padded month and day.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{}.{:04}-{:02}-{:02}", log_file_prefix, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

WallClock::time_point next_utc_midnight(WallClock::time_point time) {
    // A time exactly at midnight yields the following midnight, so a record stamped 00:00:00
    // already counts as the new day in write's >= check.
    return std::chrono::floor<std::chrono::days>(time) + std::chrono::days(1);
}

std::expected<std::unique_ptr<DailyFileWriter>, LoggingError> DailyFileWriter::open(std::filesystem::path folder,
                                                                                    WallClock::time_point now) {
    auto path = folder / daily_log_file_name(now);
    auto fd = open_creating_folder(folder, path);
    if (!fd) return std::unexpected(fd.error());
    return std::unique_ptr<DailyFileWriter>(
        new DailyFileWriter(std::move(folder), *fd, std::move(path), next_utc_midnight(now)));
}

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, int fd, std::filesystem::path path,
                                 WallClock::time_point next_midnight)
    : folder_(std::move(folder)), fd_(fd), path_(std::move(path)), next_midnight_(next_midnight) {}

DailyFileWriter::~DailyFileWriter() {
    ::close(fd_);
}

void DailyFileWriter::write(WallClock::time_point time, std::string_view text) {
    // next_midnight_ moves forward even when the new file cannot be opened; lines then keep going
    // to the previous file until the following midnight's attempt.
    if (time >= next_midnight_) {
        next_midnight_ = next_utc_midnight(time);
        auto path = folder_ / daily_log_file_name(time);
        if (auto fd = open_creating_folder(folder_, path)) {
            ::close(fd_);
            fd_ = *fd;
            path_ = std::move(path);
        }
    }
    write_all(fd_, text);
}

}  // namespace brivel::log
