// The saved places of the application state: the list behind its lock, with the path of "admin.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/app/state/place.hpp"
#include "brivel/async/guarded.hpp"
#include "brivel/platform/secret_store.hpp"

namespace brivel::app {

inline constexpr std::string_view list_unavailable_text = "list unavailable";

struct SavedPlaces {
    SavedPlaces(std::filesystem::path places_file, std::vector<Place> places)
        : file(std::move(places_file)), list(std::move(places)) {}

    const std::filesystem::path file;  // "admin.json"
    async::Guarded<std::vector<Place>> list;
};

// A copy of the list; empty when its lock is broken.
std::vector<Place> places_snapshot(SavedPlaces& places);

// The first place with that ID, in list order.
std::optional<Place> find_saved_place(SavedPlaces& places, std::uint64_t device_id);

// Removes every place with the ID, erases the ID's saved number and rewrites "admin.json", all under the
// list's lock (also when no place had the ID). The failed write's text, or "list unavailable" when the
// lock is broken; the list keeps the change even when the write fails.
[[nodiscard]] std::expected<void, std::string> remove_saved_place(SavedPlaces& places,
                                                                  const platform::SecretFileStore& secrets,
                                                                  std::uint64_t device_id);

}  // namespace brivel::app
