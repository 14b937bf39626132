// The program's one shared state, created at start-up by `load_app_state` and kept until the process ends.
// Each part has its own lock; no operation holds two of them at once unless its owner says so, and no
// blocking lock is held across a network wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/app/jobs/job_queue.hpp"
#include "brivel/app/receive/incoming_slot.hpp"
#include "brivel/app/signaling/signaling_slot.hpp"
#include "brivel/app/state/device_key.hpp"
#include "brivel/app/state/place.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/saved_places.hpp"
#include "brivel/app/state/settings.hpp"
#include "brivel/app/state/sign_in_window.hpp"
#include "brivel/async/clock.hpp"
#include "brivel/async/guarded.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/backoff.hpp"

namespace brivel::app {

inline constexpr std::string_view secrets_folder_name = "secrets";
inline constexpr std::string_view history_file_name = "history.log";

struct SettingsState {
    SettingsState(std::filesystem::path settings_file, Settings settings)
        : file(std::move(settings_file)), current(std::move(settings)) {}

    const std::filesystem::path file;  // "settings.json"
    async::Guarded<Settings> current;
};

// The place IDs the signaling server last reported online; none when there is no answer to show.
using OnlinePeers = std::optional<std::set<std::uint64_t>>;

struct AppState {
    AppState(const async::Clock& clock, platform::SecretFileStore secrets, DeviceKey device_key,
             const std::filesystem::path& data_dir, Settings settings, std::vector<Place> places, LoadedQueue queue);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The monotonic clock of the back-offs and the sign-in window.
    const async::Clock& clock;

    const platform::SecretFileStore secrets;
    const DeviceKey device_key;
    const std::filesystem::path history_path;
    SettingsState settings;
    SavedPlaces places;
    JobQueue jobs;
    security::SenderBackoff sender_backoff;
    async::Guarded<SignInWindow> sign_in_window;
    security::LoginBackoff login_backoff;
    async::Guarded<OnlinePeers> online_peers;
    SignalingSlot signaling;
    std::atomic<bool> locked{false};  // a sign-in is needed
    // The admission slots of receive tasks and their holders; see `IncomingSlot`.
    IncomingSlots active_incoming;
};

// A failure that stops the loading: what was being done, and why it failed.
struct LoadStateError {
    static constexpr std::string_view opening_store = "opening the encrypted store";
    static constexpr std::string_view loading_identity = "loading device identity";

    std::string context;
    std::string cause;

    // "<context>: <cause>".
    std::string display() const;
};

inline constexpr std::string_view wrong_seed_length_text = "stored device identity seed has the wrong length";

// Opens the secret store in the data directory, loads (or on the first start creates) the device key, and
// reads the settings, places and queue files, each falling back silently to its default. Only a store that
// cannot be opened and a device key that cannot be loaded or saved stop it. Writes no state file.
[[nodiscard]] std::expected<std::unique_ptr<AppState>, LoadStateError> load_app_state(
    const async::Clock& clock = async::steady_clock());

// A copy of the settings; the defaults when their lock is broken.
Settings current_settings(AppState& state);

// The first saved place with that ID, in list order.
inline std::optional<Place> find_saved_place(AppState& state, std::uint64_t device_id) {
    return find_saved_place(state.places, device_id);
}

inline auto lock_login_backoff(AppState& state) {
    return state.login_backoff.lock();
}
inline auto lock_sender_backoff(AppState& state) {
    return state.sender_backoff.lock();
}

// "sign in first" while the app is locked.
[[nodiscard]] std::expected<void, std::string> ensure_unlocked(const AppState& state);

// The work of the sign-in command; run it on the blocking pool.
[[nodiscard]] std::expected<void, std::string> sign_in_task(AppState& state, std::string_view user_name,
                                                            std::string_view password);

}  // namespace brivel::app
