// A saved place: another PC this one sends to, by its ID and the name the user gave it. The list lives in
// "admin.json"; each place's saved number lives in the secret store, not here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivel::app {

inline constexpr std::string_view places_file_name = "admin.json";

struct Place {
    std::uint64_t device_id = 0;
    std::string name;

    bool operator==(const Place&) const = default;
};

// A JSON array of places, each an object with both fields or an array of exactly the two values. One bad
// element fails the whole list.
[[nodiscard]] std::expected<std::vector<Place>, std::string> parse_places(std::string_view text);

nlohmann::ordered_json place_json(const Place& place);

// Writes "admin.json" by the state-file procedure; the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> write_places_file(const std::filesystem::path& path,
                                                                 std::span<const Place> places);

}  // namespace brivel::app
