// Structured logging: events with a level, a target (the emitting module's path), a message and named
// fields. Every module logs through this facade; where the records go is decided by the installed sink.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brivel/log/wall_clock.hpp"

namespace brivel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level right-aligned in five characters.
std::string_view level_label(Level level);

// One named value of an event. `quoted` values are plain text written in their debug form ("..."),
// the others are written as they display.
struct Field {
    std::string name;
    std::string value;
    bool quoted = false;
};

// A value written as it displays, without quotes (errors, addresses, numbers).
template <typename T>
Field shown(std::string_view name, const T& value) {
    return Field{std::string(name), fmt::format("{}", value), false};
}

// Plain text, written in double quotes with escapes.
inline Field text(std::string_view name, std::string_view value) {
    return Field{std::string(name), std::string(value), true};
}

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// Where records go once they pass the filter. Implementations must be thread-safe.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Record record) = 0;
    // Waits at most `limit` until what was handed to `write` so far is written out. Sinks that write at once
    // have nothing to do.
    virtual void flush(std::chrono::milliseconds limit) { (void)limit; }
};

// Directives "level" or "target=level", separated by commas; the most specific matching target wins.
// A target matches a directive's target when it equals it or continues it with "::".
class Filter {
public:
    // The default filter of the program: INFO everywhere, DEBUG for `transport` and its sub-modules.
    static constexpr std::string_view default_text = "info,transport=debug";

    // nullopt when any directive is not valid.
    static std::optional<Filter> parse(std::string_view text);
    // The text of `variable` when set and valid, else the default.
    static Filter from_environment(const char* variable = "BRIVEL_LOG");

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nullopt: off
    };
    std::vector<Directive> directives_;
};

// The process-wide pipeline. Until `install` is called records go to standard error under the default filter.
// Records are stamped with the system clock, or with `clock` when one is given.
void install(std::shared_ptr<Sink> sink, Filter filter);
void install(std::shared_ptr<Sink> sink, Filter filter, std::shared_ptr<const WallClock> clock);
bool enabled(Level level, std::string_view target);
// Waits at most `limit` for the installed sink to write out what it was given (before an abnormal end).
void flush(std::chrono::milliseconds limit);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    emit(Level::Debug, target, message, std::move(fields));
}

// The line layout of the log file, without the final line feed:
// 2026-03-07T09:41:05.123456Z  INFO target: message name=value name="text"
std::string format_line(const Record& record);

// Debug form of a text: double quotes, with \" \\ \n \r \t and \u{..} for other control characters.
std::string debug_quoted(std::string_view value);

// A sink that keeps every record in memory, for tests.
class MemorySink : public Sink {
public:
    void write(Record record) override;
    std::vector<Record> records() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

}  // namespace brivel::log
