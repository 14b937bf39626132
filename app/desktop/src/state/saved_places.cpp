/*
 * Reads and edits the shared list of saved places behind its lock.
 */
#include "brivel/app/state/saved_places.hpp"

#include <algorithm>

#include "brivel/security/saved_numbers.hpp"

namespace brivel::app {

std::vector<Place> places_snapshot(SavedPlaces& places) {
    auto list = places.list.lock();
    if (!list) return {};
    return **list;
}

std::optional<Place> find_saved_place(SavedPlaces& places, std::uint64_t device_id) {
    // The search runs on a copy, so the lock is not held during it; an unavailable lock gives no
    // match.
    const auto snapshot = places_snapshot(places);
    auto it = std::ranges::find(snapshot, device_id, &Place::device_id);
    if (it == snapshot.end()) return std::nullopt;
    return *it;
}

std::expected<void, std::string> remove_saved_place(SavedPlaces& places, const platform::SecretFileStore& secrets,
                                                    std::uint64_t device_id) {
    // The lock is held across the erase, the password removal and the file write, so the file
    // matches the list. Removing an id that is not saved still erases its password and rewrites
    // the file.
    auto list = places.list.lock();
    if (!list) return std::unexpected(std::string(list_unavailable_text));
    std::erase_if(**list, [&](const Place& place) { return place.device_id == device_id; });
    security::erase_place_password(secrets, device_id);
    return write_places_file(places.file, **list);
}

}  // namespace brivel::app
