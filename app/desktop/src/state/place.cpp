#include "brivel/app/state/place.hpp"

#include <array>

#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/json_record.hpp"
#include "brivel/app/state/state_file.hpp"

namespace brivel::app {
namespace {

enum Field : std::size_t { DeviceId, Name };
constexpr std::array<std::string_view, 2> fields = {"deviceId", "name"};

[[nodiscard]] std::expected<Place, std::string> read_place(const JsonDocument& document,
                                                           const nlohmann::json::json_pointer& at) {
    auto record = JsonRecord::open(document, at, "struct Place", fields, fields.size());
    if (!record) return std::unexpected(std::move(record.error()));
    auto device_id = record->u64(DeviceId);
    if (!device_id) return std::unexpected(std::move(device_id.error()));
    auto name = record->text(Name);
    if (!name) return std::unexpected(std::move(name.error()));
    return Place{*device_id, std::move(*name)};
}

}  // namespace

std::expected<std::vector<Place>, std::string> parse_places(std::string_view text) {
    return parse_record_list<Place>(text, read_place);
}

nlohmann::ordered_json place_json(const Place& place) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value[fields[DeviceId]] = place.device_id;
    value[fields[Name]] = place.name;
    return value;
}

std::expected<void, std::string> write_places_file(const std::filesystem::path& path, std::span<const Place> places) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& place : places) list.push_back(place_json(place));
    return write_state_file(path, list);
}

}  // namespace brivel::app
