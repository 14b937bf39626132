/*
 * Turns settings text into a Settings value and back. parse_settings parses the JSON and hands its
 * root to read_settings, which reads each named field through a JsonRecord. settings_json builds
 * an object under the same key names, and write_settings_file passes that object to the state-file
 * writer.
 */
#include "brivel/app/state/settings.hpp"

#include <array>

#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/json_record.hpp"
#include "brivel/app/state/state_file.hpp"

namespace brivel::app {
namespace {

// The enumerators index `fields`, so their order must match the array's: ReceiveDir is 0 and names
// "receiveDir".
enum Field : std::size_t { ReceiveDir, StartWithWindows };
constexpr std::array<std::string_view, 2> fields = {"receiveDir", "startWithWindows"};

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view text) {
    auto document = parse_json_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    // An empty JSON pointer refers to the whole document, so the settings are read from its root.
    return read_settings(*document, nlohmann::json::json_pointer());
}

std::expected<Settings, std::string> read_settings(const JsonDocument& document,
                                                   const nlohmann::json::json_pointer& at) {
    auto record = JsonRecord::open(document, at, "struct Settings", fields, 0);
    if (!record) return std::unexpected(std::move(record.error()));

    Settings settings;
    // A field absent from the record keeps the Settings default, while a field that is present but
    // has the wrong type ends the read with its error.
    if (record->has(ReceiveDir)) {
        auto receive_dir = record->text(ReceiveDir);
        if (!receive_dir) return std::unexpected(std::move(receive_dir.error()));
        settings.receive_dir = std::move(*receive_dir);
    }
    if (record->has(StartWithWindows)) {
        auto start = record->boolean(StartWithWindows);
        if (!start) return std::unexpected(std::move(start.error()));
        settings.start_with_windows = *start;
    }
    return settings;
}

nlohmann::ordered_json settings_json(const Settings& settings) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    // Both keys are always written, so a file written from here holds every field that
    // read_settings looks for.
    value[fields[ReceiveDir]] = settings.receive_dir;
    value[fields[StartWithWindows]] = settings.start_with_windows;
    return value;
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& settings) {
    return write_state_file(path, settings_json(settings));
}

}  // namespace brivel::app
