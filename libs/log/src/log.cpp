/*
 * Routes log calls through one process-wide pipeline made of a sink, a filter and a clock. emit
 * takes a snapshot of the pipeline, checks the filter for the record's level and target, stamps
 * the record and hands it to the sink. install swaps in a new pipeline under a mutex, so calls
 * already holding the old snapshot finish on the old sink. Filters come from comma-separated
 * directives in which the longest matching target prefix decides, and format_line renders records
 * as single UTC-stamped lines.
 */
#include "brivel/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace brivel::log {
namespace {

std::optional<Level> parse_level(std::string_view word) {
    auto lower = std::string(word);
    // Only ASCII letters are lowered, so "WARN" and "Warn" both parse; any word other than the
    // five is rejected.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    // A prefix matches only at a "::" boundary: "brivel::net" matches "brivel::net::udp" but not
    // "brivel::network". An empty prefix matches every target.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

class StderrSink : public Sink {
public:
    void write(Record record) override {
        auto line = format_line(record);
        line.push_back('\n');
        // Serializes whole lines from different threads onto standard error.
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

struct Pipeline {
    std::shared_ptr<Sink> sink;
    Filter filter;
    std::shared_ptr<const WallClock> clock;
};

std::shared_ptr<const WallClock> system_clock_instance() {
    static const auto clock = std::make_shared<const SystemWallClock>();
    return clock;
}

// The pipeline and its lock are never destroyed: threads may still log while the process runs its exit
// handlers.
std::mutex& pipeline_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Guarded by pipeline_mutex(). Until `install`, records go to standard error under the default filter.
std::shared_ptr<const Pipeline>& pipeline_slot() {
    static auto* slot = new std::shared_ptr<const Pipeline>(std::make_shared<const Pipeline>(
        Pipeline{std::make_shared<StderrSink>(), *Filter::parse(Filter::default_text), system_clock_instance()}));
    return *slot;
}

std::shared_ptr<const Pipeline> load_pipeline() {
    std::lock_guard lock(pipeline_mutex());
    // Copies the shared_ptr under the lock, so the caller keeps its pipeline alive after the lock
    // is released, even if install replaces it.
    return pipeline_slot();
}

}  // namespace

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            // Labels are padded to five characters so the fields after them line up.
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    size_t start = 0;
    // Each trimmed part is either a level word, which applies to every target, or target=level. An
    // empty part, as from empty text or a trailing comma, rejects the whole text.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) return std::nullopt;
        Directive directive;
        auto eq = part.find('=');
        auto level_word = part;
        if (eq != std::string_view::npos) {
            directive.target = std::string(part.substr(0, eq));
            if (!valid_target(directive.target)) return std::nullopt;
            level_word = part.substr(eq + 1);
        }
        // Only "off" and "OFF" store no level, which disables the target; the other level words
        // are case-insensitive.
        if (level_word == "off" || level_word == "OFF") {
            directive.level = std::nullopt;
        } else {
            auto level = parse_level(level_word);
            if (!level) return std::nullopt;
            directive.level = level;
        }
        filter.directives_.push_back(std::move(directive));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (filter.directives_.empty()) return std::nullopt;
    return filter;
}

Filter Filter::from_environment(const char* variable) {
    if (const char* value = std::getenv(variable)) {
        // An unset variable, or one whose value fails to parse, falls back to the default filter.
        if (auto parsed = parse(value)) return *parsed;
    }
    return *parse(default_text);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (!target_matches(target, directive.target)) continue;
        // The longest matching target wins, and because of >= a later directive of the same length
        // replaces an earlier one. For example, "info,brivel::net=debug" gives debug to
        // "brivel::net::udp" and info to "brivel::app".
        if (!best || directive.target.size() >= best->target.size()) best = &directive;
    }
    if (!best) return false;
    // An "off" directive rejects every level; otherwise a record passes when its level's numeric
    // value does not exceed the directive's.
    return best->level && static_cast<int>(level) <= static_cast<int>(*best->level);
}

void install(std::shared_ptr<Sink> sink, Filter filter) {
    install(std::move(sink), std::move(filter), system_clock_instance());
}

void install(std::shared_ptr<Sink> sink, Filter filter, std::shared_ptr<const WallClock> clock) {
    // A null clock falls back to the shared system clock, so emit can always read a clock.
    if (!clock) clock = system_clock_instance();
    auto pipeline = std::make_shared<const Pipeline>(Pipeline{std::move(sink), std::move(filter), std::move(clock)});
    std::lock_guard lock(pipeline_mutex());
    pipeline_slot() = std::move(pipeline);
}

void flush(std::chrono::milliseconds limit) {
    load_pipeline()->sink->flush(limit);
}

bool enabled(Level level, std::string_view target) {
    return load_pipeline()->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto pipeline = load_pipeline();
    // The filter is checked before the clock is read or any string is copied, so a disabled record
    // costs only the snapshot and the check.
    if (!pipeline->filter.enabled(level, target)) return;
    pipeline->sink->write(
        Record{pipeline->clock->now(), level, std::string(target), std::string(message), std::move(fields)});
}

std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string format_line(const Record& record) {
    using namespace std::chrono;
    auto since_epoch = record.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    // duration_cast truncates toward zero, so a time before the epoch gives negative microseconds.
    // Borrowing a second keeps them in 0..999999; e.g. -0.5 s becomes second -1 plus 500000
    // microseconds.
    if (micros < 0) {
        secs -= seconds(1);
        micros += 1'000'000;
    }
    std::time_t t = secs.count();
    std::tm tm{};
    // gmtime_r breaks the seconds down in UTC, which is what the trailing Z states.
    gmtime_r(&t, &tm);
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                   level_label(record.level), record.target, record.message);
    for (const auto& field : record.fields) {
        line.push_back(' ');
        line += field.name;
        line.push_back('=');
        // Quoted fields go through debug_quoted; the others are written raw and may contain
        // spaces.
        line += field.quoted ? debug_quoted(field.value) : field.value;
    }
    return line;
}

struct MemorySink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

std::shared_ptr<MemorySink::State> MemorySink::make_state() {
    return std::make_shared<State>();
}

void MemorySink::write(Record record) {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(std::move(record));
}

std::vector<Record> MemorySink::records() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // writing.
    return state_->records;
}

void MemorySink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace brivel::log
