/*
 * Checks the logging library's filter parsing and matching, the text layout of a single record,
 * and the path from the level functions through an installed filter to a sink. Filters are built
 * with Filter::parse or from an environment variable, then asked with enabled whether a level and
 * target pass.
 */
#include "brivel/log/log.hpp"

#include <gtest/gtest.h>

namespace brivel::log {
namespace {

// A target matches a directive when it equals it or sits below it after "::", so
// "transport::durezud" matches "transport" and "transporter" does not.
TEST(LogFilter, DefaultLetsTransportDebugThroughOnly) {
    // The dereference relies on the default text always parsing.
    auto filter = *Filter::parse(Filter::default_text);
    struct Case {
        Level level;
        std::string_view target;
        bool enabled;
    } cases[] = {
        {Level::Debug, "transport::durezud", true}, {Level::Debug, "transport", true},
        {Level::Debug, "transporter", false},       {Level::Debug, "brivel_durezud_lib", false},
        {Level::Info, "brivel_durezud_lib", true},  {Level::Trace, "transport::relay", false},
        {Level::Error, "anything", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << c.target;
    }
}

TEST(LogFilter, SingleWarnDirectiveHidesInfoEverywhere) {
    auto filter = *Filter::parse("warn");
    EXPECT_FALSE(filter.enabled(Level::Info, "transport::durezud"));
    EXPECT_FALSE(filter.enabled(Level::Info, "brivel_durezud_lib"));
    EXPECT_TRUE(filter.enabled(Level::Warn, "brivel_durezud_lib"));
}

TEST(LogFilter, InvalidDirectiveMakesTheWholeTextInvalid) {
    // Each text is rejected as a whole, the empty text included; one bad directive never leaves
    // the others in force.
    for (auto text : {"info,transport=loud", "", "info,,debug", "bad target=info", "verbose"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    }
}

TEST(LogFilter, EnvironmentFallsBackToDefaultOnInvalidText) {
    // The variable is unset at the end so later tests in the same process do not see it.
    setenv("BRIVEL_LOG_TEST_FILTER", "info,transport=nonsense", 1);
    auto filter = Filter::from_environment("BRIVEL_LOG_TEST_FILTER");
    // The invalid text gives the default filter, which lets transport debug through.
    EXPECT_TRUE(filter.enabled(Level::Debug, "transport::nat"));
    setenv("BRIVEL_LOG_TEST_FILTER", "brivel_durezud_lib=debug", 1);
    // A valid text replaces the default entirely: with only a brivel_durezud_lib directive,
    // transport is off even at error.
    filter = Filter::from_environment("BRIVEL_LOG_TEST_FILTER");
    EXPECT_TRUE(filter.enabled(Level::Debug, "brivel_durezud_lib::state"));
    EXPECT_FALSE(filter.enabled(Level::Error, "transport::nat"));
    unsetenv("BRIVEL_LOG_TEST_FILTER");
}

TEST(LogLine, LayoutWithShownAndQuotedFields) {
    Record record{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours{9} +
                      std::chrono::minutes{41} + std::chrono::seconds{5} + std::chrono::microseconds{123456},
                  Level::Info,
                  "transport::relay",
                  "relay path failed",
                  {shown("error", "endpoint setup failed: x"), text("relay", "udp://h:1\n\"q\"")}};
    // Microseconds print as six digits and the level is padded to five columns. A shown field is
    // written raw, and a text field is quoted with its newline and quotes escaped.
    EXPECT_EQ(format_line(record),
              "2026-03-07T09:41:05.123456Z  INFO transport::relay: relay path failed error=endpoint setup failed: x "
              "relay=\"udp://h:1\\n\\\"q\\\"\"");
}

TEST(LogPipeline, InstalledSinkReceivesFilteredRecords) {
    auto sink = std::make_shared<MemorySink>();
    install(sink, *Filter::parse("info"));
    // Below the installed info level, so the sink never gets it.
    debug("brivel_durezud_lib", "hidden");
    warn("brivel_durezud_lib", "seen", {shown("count", 3)});
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "seen");
    // shown turns the number 3 into the text "3".
    EXPECT_EQ(records[0].fields[0].value, "3");
}

}  // namespace
}  // namespace brivel::log
