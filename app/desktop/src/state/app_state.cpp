/*
 * Loads the application's persistent state at start-up. It opens the secret store under the data
 * folder, loads or creates the device signing key, then reads settings, saved places and the job
 * queue; a missing or unreadable file gives defaults. Only store and identity failures stop
 * loading, and they return a LoadStateError carrying a context label and a cause. The remaining
 * helpers read the current settings and forward unlock and sign-in checks to the security layer,
 * using the state's lock flag, secrets and login backoff.
 */
#include "brivel/app/state/app_state.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/app/state/state_file.hpp"
#include "brivel/platform/sodium.hpp"
#include "brivel/security/app_login.hpp"
#include "brivel/security/secret_access.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/security/security_error.hpp"

namespace brivel::app {
namespace {

// Wraps an identity failure with the loading_identity context and the error's display text.
std::unexpected<LoadStateError> identity_failure(const security::SecurityError& error) {
    return std::unexpected(LoadStateError{std::string(LoadStateError::loading_identity), error.display()});
}

// The stored device seed, or a new one saved on the first start. An existing seed is never replaced.
[[nodiscard]] std::expected<DeviceKey, LoadStateError> load_device_key(const platform::SecretFileStore& secrets) {
    // The outer result reports a store failure; the inner optional is empty when no seed has been
    // saved yet.
    auto stored = platform::load_secret(secrets, security::device_seed_key);
    if (!stored) return identity_failure(security::SecurityError::from_platform(stored.error()));
    if (!*stored) {
        platform::ensure_sodium();
        std::array<std::uint8_t, device_seed_size> seed{};
        // The key is derived before storing, and the seed buffer is wiped whether or not storing
        // succeeds.
        randombytes_buf(seed.data(), seed.size());
        auto key = DeviceKey::from_seed(seed);
        auto saved = security::store_secret(secrets, security::device_seed_key, seed);
        sodium_memzero(seed.data(), seed.size());
        // If saving fails, start-up fails and the derived key is dropped, so a key that would
        // differ on the next start is never used.
        if (!saved) return identity_failure(saved.error());
        return key;
    }
    auto& seed = **stored;
    // A stored seed of any other length is wiped and refused rather than cut or padded.
    if (seed.size() != device_seed_size) {
        sodium_memzero(seed.data(), seed.size());
        return identity_failure(security::SecurityError::Identity{std::string(wrong_seed_length_text)});
    }
    auto key = DeviceKey::from_seed(std::span<const std::uint8_t, device_seed_size>(seed.data(), device_seed_size));
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// A missing file and an unparsable one both give a default T, so a corrupt settings or places file
// starts empty instead of blocking start-up.
template <typename T, typename Parse>
T read_or_default(const std::filesystem::path& path, Parse parse) {
    auto text = read_state_file(path);
    if (!text) return T{};
    auto parsed = parse(*text);
    if (!parsed) return T{};
    return std::move(*parsed);
}

}  // namespace

// Settings, places and jobs each pair their file path with the loaded contents. The job list
// resumes from the queue's last id, and both backoffs share the state clock.
AppState::AppState(const async::Clock& state_clock, platform::SecretFileStore secret_store, DeviceKey key,
                   const std::filesystem::path& data_dir, Settings loaded_settings, std::vector<Place> loaded_places,
                   LoadedQueue queue)
    : clock(state_clock),
      secrets(std::move(secret_store)),
      device_key(std::move(key)),
      history_path(data_dir / history_file_name),
      settings(data_dir / settings_file_name, std::move(loaded_settings)),
      places(data_dir / places_file_name, std::move(loaded_places)),
      jobs(data_dir / queue_file_name, JobList{std::move(queue.jobs), {}, queue.last_job_id}),
      sender_backoff(state_clock),
      login_backoff(state_clock) {}

std::string LoadStateError::display() const {
    return fmt::format("{}: {}", context, cause);
}

std::expected<std::unique_ptr<AppState>, LoadStateError> load_app_state(const async::Clock& clock) {
    const auto dir = data_dir();
    auto secrets = platform::open_secret_store(dir / secrets_folder_name);
    if (!secrets) {
        return std::unexpected(LoadStateError{std::string(LoadStateError::opening_store), secrets.error().display()});
    }
    auto device_key = load_device_key(*secrets);
    if (!device_key) return std::unexpected(std::move(device_key.error()));

    auto settings = read_or_default<Settings>(dir / settings_file_name, parse_settings);
    auto places = read_or_default<std::vector<Place>>(dir / places_file_name, parse_places);
    auto queue = load_queue_file(dir / queue_file_name);
    return std::make_unique<AppState>(clock, std::move(*secrets), std::move(*device_key), dir, std::move(settings),
                                      std::move(places), std::move(queue));
}

Settings current_settings(AppState& state) {
    // When the lock cannot be taken, defaults are returned; otherwise a copy of the current
    // settings is returned.
    auto settings = state.settings.current.lock();
    if (!settings) return Settings{};
    return **settings;
}

std::expected<void, std::string> ensure_unlocked(const AppState& state) {
    return security::ensure_unlocked(state.locked);
}

std::expected<void, std::string> sign_in_task(AppState& state, std::string_view user_name, std::string_view password) {
    return security::sign_in_task(state.secrets, state.login_backoff, state.locked, user_name, password);
}

}  // namespace brivel::app
