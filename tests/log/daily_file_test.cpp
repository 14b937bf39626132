/*
 * Tests daily log files. daily_log_file_name forms "app.log." followed by the record's UTC date.
 * DailyFileWriter::open creates the folder if needed and opens the day's file for appending. Each
 * write then picks its file by the UTC date of the time it is given. A failure to open comes back
 * as a LoggingError whose kind names the step and whose display text gives the path and the OS
 * error.
 */
#include <gtest/gtest.h>

#include "brivel/log/daily_file_writer.hpp"
#include "file_contents.hpp"
#include "log_files.hpp"
#include "scratch_home.hpp"

namespace brivel::log {
namespace {

using testing::read_text;
using testing::utc;

// The cases cover the last microsecond before midnight, midnight itself, a change of year and a
// leap day.
TEST(DailyLogFileName, IsTheUtcDate) {
    struct Case {
        std::chrono::system_clock::time_point time;
        std::string_view name;
    } cases[] = {
        {utc(2026, 3, 7, 9, 41, 5), "app.log.2026-03-07"},
        {utc(2026, 3, 7, 23, 59, 59) + std::chrono::microseconds(999'999), "app.log.2026-03-07"},
        {utc(2026, 3, 8), "app.log.2026-03-08"},
        {utc(2025, 12, 31, 23, 59, 59), "app.log.2025-12-31"},
        {utc(2026, 1, 1), "app.log.2026-01-01"},
        {utc(2028, 2, 29, 12), "app.log.2028-02-29"},
    };
    for (const auto& c : cases) EXPECT_EQ(daily_log_file_name(c.time), c.name);
}

// Neither "deeper" nor "logs" exists yet, so open must create both levels.
TEST(DailyFileWriter, CreatesTheMissingFolderAndAppends) {
    brivel::test::ScratchFolder scratch;
    const auto folder = scratch.path() / "deeper" / "logs";
    auto writer = DailyFileWriter::open(folder, utc(2026, 3, 7, 9));
    ASSERT_TRUE(writer.has_value()) << writer.error().display();
    (*writer)->write(utc(2026, 3, 7, 9), "one\n");
    (*writer)->write(utc(2026, 3, 7, 10), "two\n");
    EXPECT_EQ((*writer)->current_path(), folder / "app.log.2026-03-07");
    EXPECT_EQ(read_text(folder / "app.log.2026-03-07"), "one\ntwo\n");
}

// Each pass of the loop opens and destroys its own writer. The second open appends instead of
// truncating, so one file holds both lines.
TEST(DailyFileWriter, TwoOpensOnOneUtcDayAppendToOneFile) {
    brivel::test::ScratchFolder scratch;
    for (const char* text : {"first start\n", "second start\n"}) {
        auto writer = DailyFileWriter::open(scratch.path(), utc(2026, 3, 7, 1));
        ASSERT_TRUE(writer.has_value());
        (*writer)->write(utc(2026, 3, 7, 23), text);
    }
    EXPECT_EQ(testing::file_names(scratch.path()), std::vector<std::string>{"app.log.2026-03-07"});
    EXPECT_EQ(read_text(scratch.path() / "app.log.2026-03-07"), "first start\nsecond start\n");
}

// The file is chosen by each write's time, not by the time of open. 23:59:59 stays in the 03-07
// file, 00:00:00 exactly starts 03-08, and the jump to the 11th creates only that day's file.
TEST(DailyFileWriter, TheFirstRecordAtOrAfterMidnightOpensTheNextDaysFile) {
    brivel::test::ScratchFolder scratch;
    auto writer = DailyFileWriter::open(scratch.path(), utc(2026, 3, 7, 23, 59));
    ASSERT_TRUE(writer.has_value());
    (*writer)->write(utc(2026, 3, 7, 23, 59, 59), "before\n");
    (*writer)->write(utc(2026, 3, 8), "at midnight\n");
    (*writer)->write(utc(2026, 3, 8, 0, 0, 1), "after\n");
    // Several days later: the file of that day, no file for the days between.
    (*writer)->write(utc(2026, 3, 11, 7), "days later\n");
    EXPECT_EQ(testing::file_names(scratch.path()),
              (std::vector<std::string>{"app.log.2026-03-07", "app.log.2026-03-08", "app.log.2026-03-11"}));
    EXPECT_EQ(read_text(scratch.path() / "app.log.2026-03-07"), "before\n");
    EXPECT_EQ(read_text(scratch.path() / "app.log.2026-03-08"), "at midnight\nafter\n");
    EXPECT_EQ(read_text(scratch.path() / "app.log.2026-03-11"), "days later\n");
}

// A directory occupies the next day's file name, so opening it fails; the record still lands in
// the 03-07 file instead of being lost.
TEST(DailyFileWriter, ANewDayThatCannotBeOpenedKeepsWritingTheOldFile) {
    brivel::test::ScratchFolder scratch;
    auto writer = DailyFileWriter::open(scratch.path(), utc(2026, 3, 7, 12));
    ASSERT_TRUE(writer.has_value());
    std::filesystem::create_directory(scratch.path() / "app.log.2026-03-08");  // in the way of the new file
    (*writer)->write(utc(2026, 3, 8, 0, 0, 1), "after midnight\n");
    EXPECT_EQ(read_text(scratch.path() / "app.log.2026-03-07"), "after midnight\n");
}

// In the first case the folder path runs through a regular file, so creating the folder fails. In
// the second case a directory takes the file's name, so the open fails.
TEST(DailyFileWriter, FailuresToOpenNameTheStepAndThePath) {
    brivel::test::ScratchFolder scratch;
    const auto blocking_file = scratch.path() / "not-a-folder";
    std::ofstream(blocking_file) << "x";
    auto no_folder = DailyFileWriter::open(blocking_file / "logs", utc(2026, 3, 7));
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().kind, LoggingError::Kind::CreateFolder);
    EXPECT_EQ(no_folder.error().display(), "could not create the log folder " + (blocking_file / "logs").string() +
                                               ": Not a directory (os error 20)");

    std::filesystem::create_directory(scratch.path() / "app.log.2026-03-07");
    auto no_file = DailyFileWriter::open(scratch.path(), utc(2026, 3, 7));
    ASSERT_FALSE(no_file.has_value());
    EXPECT_EQ(no_file.error().kind, LoggingError::Kind::OpenFile);
    EXPECT_EQ(no_file.error().display(), "could not open the log file " +
                                             (scratch.path() / "app.log.2026-03-07").string() +
                                             ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace brivel::log
