/*
 * Maps a saved Place to and from JSON through one shared field table of deviceId and name, so
 * reading and writing use the same names in the same order. The places file is a JSON array of
 * such records, parsed and written through the shared state-file helpers.
 */
#include "brivel/app/state/place.hpp"

#include <array>

#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/json_fields.hpp"
#include "brivel/app/state/state_file.hpp"

namespace brivel::app {
namespace {

constexpr std::array<JsonField<Place>, 2> fields = {
    member_field<&Place::device_id>("deviceId"),
    member_field<&Place::name>("name"),
};

[[nodiscard]] std::expected<Place, std::string> read_place(const JsonDocument& document,
                                                           const nlohmann::json::json_pointer& at) {
    // "struct Place" names the record in the error messages.
    return read_json_fields(fields, document, at, "struct Place");
}

}  // namespace

std::expected<std::vector<Place>, std::string> parse_places(std::string_view text) {
    return parse_record_list<Place>(text, read_place);
}

nlohmann::ordered_json place_json(const Place& place) {
    return write_json_fields(fields, place);
}

std::expected<void, std::string> write_places_file(const std::filesystem::path& path, std::span<const Place> places) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& place : places) list.push_back(place_json(place));
    return write_state_file(path, list);
}

}  // namespace brivel::app
