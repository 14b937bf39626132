/*
 * Tests init_logging from start to finish. It opens the daily file under the data folder's "logs"
 * subfolder, takes its filter from BRIVEL_LOG and installs the pipeline, so the free functions
 * info, warn and so on write to that file. Releasing or destroying the returned guard gets queued
 * records written. The fixture clears BRIVEL_LOG, supplies a scratch data folder and a manual
 * clock, so file names and timestamps follow the times each test sets.
 */
#include "brivel/log/init_logging.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "file_contents.hpp"
#include "log_files.hpp"
#include "scratch_home.hpp"

namespace brivel::log {
namespace {

using testing::read_lines;
using testing::utc;

class InitLogging : public ::testing::Test {
protected:
    // With the variable unset the default filter applies unless a test sets its own value.
    InitLogging() { environment.unset("BRIVEL_LOG"); }

    // On failure the test is marked failed and an empty guard comes back, so the test body can
    // still run to its end.
    LogWriterGuard start() {
        auto guard = init_logging(data_dir.path(), clock);
        EXPECT_TRUE(guard.has_value()) << guard.error().display();
        return guard ? std::move(*guard) : LogWriterGuard();
    }
    std::filesystem::path logs() const { return data_dir.path() / "logs"; }

    brivel::test::ScopedEnvironment environment;
    brivel::test::ScratchFolder data_dir;
    std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(utc(2026, 3, 7, 9, 41, 5));
};

// The expected lines show the layout: a UTC timestamp with microseconds and Z, the level padded to
// five characters, then the target and the message. Shown fields appear bare and text fields
// quoted. Newlines inside a message or field are written as they are, so read_lines splits one
// record into several lines.
TEST_F(InitLogging, WritesTheLineLayoutToTheFileOfTheUtcDate) {
    clock->set(utc(2026, 3, 7, 9, 41, 5) + std::chrono::microseconds(123456));
    auto guard = start();
    warn("transport::relay", "relay path failed",
         {shown("error", "relay join failed: timed out"), text("relay", "udp://relay.example:3478")});
    error("brivel_durezud_lib", "two\nlines", {shown("info", "first\nsecond")});
    guard.release();

    EXPECT_EQ(testing::file_names(logs()), std::vector<std::string>{"app.log.2026-03-07"});
    EXPECT_EQ(read_lines(logs() / "app.log.2026-03-07"),
              (std::vector<std::string>{"2026-03-07T09:41:05.123456Z  WARN transport::relay: relay path failed "
                                        "error=relay join failed: timed out relay=\"udp://relay.example:3478\"",
                                        "2026-03-07T09:41:05.123456Z ERROR brivel_durezud_lib: two", "lines info=first",
                                        "second"}));
    const auto text = testing::read_text(logs() / "app.log.2026-03-07");
    // No escape byte means the file carries no terminal colour codes.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(InitLogging, RecordsAcrossUtcMidnightGoToTwoFilesWhateverTheLocalTimeZone) {
    // Local time two hours ahead of UTC: the file's date changes at 02:00 local time.
    environment.set("TZ", "XST-2");
    ::tzset();
    const auto local_to_utc = -std::chrono::hours(2);
    // The clock is set in UTC terms: 23:59:59 on 03-07 UTC belongs to the 03-07 file even though
    // the local date is already 03-08.
    clock->set(utc(2026, 3, 8, 1, 59, 59) + local_to_utc);
    auto guard = start();
    info("brivel_durezud_lib", "at 01:59:59 local");
    clock->set(utc(2026, 3, 8, 2, 0, 0) + local_to_utc);
    info("brivel_durezud_lib", "at 02:00:00 local");
    guard.release();
    // TZ is restored and tzset is called again so later tests see the usual zone.
    environment.unset("TZ");
    ::tzset();

    EXPECT_EQ(testing::file_names(logs()), (std::vector<std::string>{"app.log.2026-03-07", "app.log.2026-03-08"}));
    EXPECT_EQ(read_lines(logs() / "app.log.2026-03-07"),
              std::vector<std::string>{"2026-03-07T23:59:59.000000Z  INFO brivel_durezud_lib: at 01:59:59 local"});
    EXPECT_EQ(read_lines(logs() / "app.log.2026-03-08"),
              std::vector<std::string>{"2026-03-08T00:00:00.000000Z  INFO brivel_durezud_lib: at 02:00:00 local"});
}

// The guard is destroyed at the end of each pass. Both lines appear in one file, because the
// second start at 22:00 is still on 03-07.
TEST_F(InitLogging, TwoStartsOnOneUtcDayAppendToOneFile) {
    for (const char* message : {"first start", "second start"}) {
        auto guard = start();
        info("brivel_durezud_lib", message);
        clock->set(utc(2026, 3, 7, 22));
    }
    const auto lines = read_lines(logs() / "app.log.2026-03-07");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("first start"));
    EXPECT_TRUE(lines[1].ends_with("second start"));
}

// Each case lists which of the four test messages must appear. One unparsable directive makes the
// whole variable ignored, so that case behaves like the unset one. "brivel_durezud_lib=debug" also
// admits the child target "brivel_durezud_lib::state" while shutting out transport.
TEST_F(InitLogging, TheFilterComesFromTheEnvironmentWhenSetAndValid) {
    struct Case {
        const char* variable;  // nullptr: unset
        bool transport_debug;
        bool app_debug;
        bool app_info;
        bool app_warn;
    } cases[] = {
        {nullptr, true, false, true, true},
        {"warn", false, false, false, true},
        {"info,transport=chatty", true, false, true, true},  // one invalid directive: the default
        {"brivel_durezud_lib=debug", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        if (c.variable) {
            environment.set("BRIVEL_LOG", c.variable);
        } else {
            environment.unset("BRIVEL_LOG");
        }
        // Removing the folder lets each case read only its own lines.
        std::filesystem::remove_all(logs());
        auto guard = start();
        debug("transport::durezud", "transport debug");
        debug("brivel_durezud_lib", "app debug");
        info("brivel_durezud_lib::state", "app info");
        warn("brivel_durezud_lib", "app warn");
        guard.release();

        const auto text = testing::read_text(logs() / "app.log.2026-03-07");
        EXPECT_EQ(text.find("transport debug") != std::string::npos, c.transport_debug);
        EXPECT_EQ(text.find("app debug") != std::string::npos, c.app_debug);
        EXPECT_EQ(text.find("app info") != std::string::npos, c.app_info);
        EXPECT_EQ(text.find("app warn") != std::string::npos, c.app_warn);
    }
}

// A MemorySink is installed first. After init_logging fails because a directory takes the file's
// name, a record must still reach that sink, which shows the earlier pipeline stayed in place.
TEST_F(InitLogging, ALogFileThatCannotBeOpenedIsAnErrorAndLeavesThePipelineAlone) {
    auto previous = std::make_shared<MemorySink>();
    install(previous, *Filter::parse("info"));
    std::filesystem::create_directories(logs() / "app.log.2026-03-07");

    auto guard = init_logging(data_dir.path(), clock);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().kind, LoggingError::Kind::OpenFile);
    info("brivel_durezud_lib", "still here");
    EXPECT_EQ(previous->records().size(), 1u);
}

}  // namespace
}  // namespace brivel::log
