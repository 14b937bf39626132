/*
 * Tests that loading the app state builds the data directory, the encrypted secret store and the
 * device identity, reads the settings, saved places and job queue, and fails with labelled errors
 * when the store or seed is unusable. Each test runs in a fresh scratch home whose environment
 * variables steer where the data directory and receive folder resolve. The fixture loads state
 * through a manual clock, so login backoff only moves when a test advances it. Free functions for
 * the receive folder, Unix time and the computer name are checked on their own at the end.
 */
#include "brivel/app/state/app_state.hpp"

#include <sodium.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/app/state/this_pc.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::app {
namespace {

// Collects the file names directly inside dir and sorts them, so comparisons do not depend on the
// order the directory iterator returns.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Leaves the guarded value's lock broken, as a holder that failed while holding it would.
template <typename T>
void break_lock(async::Guarded<T>& guarded) {
    // The exception leaves while the lock is still held, which is what breaks it; catching it here
    // keeps the test running with the broken lock in place.
    try {
        auto held = guarded.lock_anyway();
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

class AppStateTest : public ::testing::Test {
protected:
    // The expected data directory under the scratch home's local folder, which data_dir() must
    // match while the scratch environment is in place.
    std::filesystem::path dir() const { return home.path() / "local" / "Brivel Ruzuror"; }

    // Records a failed load as a test failure showing the error text, and returns nullptr so
    // callers can stop with ASSERT_NE.
    std::unique_ptr<AppState> load() {
        auto state = load_app_state(clock);
        EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().display());
        return state ? std::move(*state) : nullptr;
    }

    // Writes a chosen seed before loading, so the next load reads this seed instead of creating
    // one.
    void store_seed(std::string_view seed) {
        auto store = platform::open_secret_store(dir() / "secrets");
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(platform::save_secret(*store, security::device_seed_key, seed).has_value());
    }

    test::ScratchHome home;
    async::ManualClock clock;
};

TEST_F(AppStateTest, TheDataDirectoryFollowsTheLocalAppDataFolder) {
    EXPECT_EQ(data_dir(), dir());
    // With all three variables unset, the data directory falls back to the scratch home's tmp
    // folder, and loading still creates the secrets folder there.
    home.environment().set("LOCALAPPDATA", std::nullopt);
    home.environment().set("XDG_DATA_HOME", std::nullopt);
    home.environment().set("HOME", std::nullopt);
    EXPECT_EQ(data_dir(), home.path() / "tmp" / "Brivel Ruzuror");
    ASSERT_NE(load(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "tmp" / "Brivel Ruzuror" / "secrets"));
}

TEST_F(AppStateTest, AnEmptyDataDirectoryGetsOnlyTheSecretsFolderAndTheDeviceSeed) {
    auto state = load();
    ASSERT_NE(state, nullptr);
    // Only the secrets folder is created on first start; settings, places and queue files are not
    // written until something changes.
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"secrets"});
    const auto secrets = names_in(dir() / "secrets");
    ASSERT_EQ(secrets.size(), 1u);
    // The single secret present is the device seed, matched through the store's own path mapping
    // for that key.
    EXPECT_EQ(dir() / "secrets" / secrets[0], platform::secret_file_path(dir() / "secrets", security::device_seed_key));

    EXPECT_EQ(current_settings(*state), Settings{});
    EXPECT_TRUE(places_snapshot(state->places).empty());
    EXPECT_EQ(state->history_path, dir() / "history.log");
    EXPECT_EQ(state->settings.file, dir() / "settings.json");
    EXPECT_EQ(state->places.file, dir() / "admin.json");
    EXPECT_EQ(state->jobs.file, dir() / "queue.json");
    {
        auto jobs = state->jobs.list.lock();
        ASSERT_TRUE(jobs.has_value());
        EXPECT_TRUE((*jobs)->jobs.empty());
        EXPECT_EQ((*jobs)->last_job_id, 0u);
    }
    EXPECT_FALSE(state->online_peers.lock_anyway()->has_value());
    EXPECT_FALSE(state->locked);
    EXPECT_TRUE(ensure_unlocked(*state).has_value());
    EXPECT_EQ(state->signaling.client, nullptr);

    // The next start finds the same identity.
    auto again = load();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->device_key.public_key(), state->device_key.public_key());
}

TEST_F(AppStateTest, ASeedOfTheWrongLengthStopsLoading) {
    // A 31-byte seed and an empty seed are both refused with the same message; each pass
    // overwrites the seed stored by the one before.
    for (std::string_view seed : {std::string_view("0123456789012345678901234567890"), std::string_view("")}) {
        store_seed(seed);
        auto state = load_app_state(clock);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().display(),
                  "loading device identity: device identity error: stored device identity seed has the wrong length");
    }
}

TEST_F(AppStateTest, ASeedThatCannotBeReadStopsLoadingAndIsNeverReplaced) {
    store_seed(std::string(32, 'k'));
    const auto seed_file = platform::secret_file_path(dir() / "secrets", security::device_seed_key);
    // Overwrites the stored seed with bytes that are not a protected blob, so the store can find
    // the file but cannot read it.
    test::write_file(seed_file, "not a protected blob");
    auto state = load_app_state(clock);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().context, "loading device identity");
    EXPECT_TRUE(state.error().cause.starts_with("secret store I/O failed: secret store error: "))
        << state.error().cause;
    // The unreadable seed is left as it was rather than replaced by a new identity.
    EXPECT_EQ(test::read_file(seed_file), "not a protected blob");
}

TEST_F(AppStateTest, AStoreThatCannotBeOpenedStopsLoading) {
    // A regular file sitting at the data directory path makes creating the secrets folder fail, so
    // loading stops at opening the store.
    test::write_file(dir(), "a file where the data directory should be");
    auto state = load_app_state(clock);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().context, "opening the encrypted store");
    EXPECT_TRUE(state.error().display().starts_with("opening the encrypted store: secret store error: create_dir_all(" +
                                                    (dir() / "secrets").string() + ") failed: "))
        << state.error().display();
}

TEST_F(AppStateTest, TheDeviceKeyIsDerivedFromTheStoredSeed) {
    // RFC 8032, test 1.
    const std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const std::array<std::uint8_t, 32> public_key = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                                     0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                                     0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    // The raw seed bytes are stored as the secret's value, so loading must derive the key from
    // them rather than generate a new one.
    store_seed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    auto state = load();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->device_key.public_key(), public_key);
    const std::string message = "history line";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    const auto signature = state->device_key.sign(bytes);
    // The signature is checked with libsodium directly, against the expected public key rather
    // than the key object's own.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), public_key.data()), 0);
}

TEST_F(AppStateTest, StateFilesAreLoadedAndDamagedOnesFallBackSilently) {
    test::write_file(dir() / "settings.json", R"({"receiveDir": "/srv/in", "startWithWindows": false})");
    // The id 7 appears twice; lookup returns the first entry, "a".
    test::write_file(dir() / "admin.json", R"([[7, "a"], [9, "b"], [7, "c"]])");
    test::write_file(dir() / "queue.json",
                     R"([[7, false, 9, "b", [], "t", "waiting", 0, 0, 5, "", false, 2, 1700000000],
                         [3, false, 9, "b", [], "t", "queued", 0, 0, 0, "", false, 0, 0]])");
    auto state = load();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(current_settings(*state), (Settings{"/srv/in", false}));
    EXPECT_EQ(find_saved_place(*state, 7), (Place{7, "a"}));
    EXPECT_EQ(find_saved_place(*state, 8), std::nullopt);
    {
        auto jobs = state->jobs.list.lock();
        ASSERT_EQ((*jobs)->jobs.size(), 2u);
        // The first row was stored as waiting with a retry time; it comes back queued with its
        // retry time cleared and its attempt count kept.
        EXPECT_EQ((*jobs)->jobs[0].status, JobStatus::Queued);
        EXPECT_EQ((*jobs)->jobs[0].retry_at, 0u);
        EXPECT_EQ((*jobs)->jobs[0].attempts, 2u);
        // The last job id is the highest id in the file, 7, not the id of the final row, 3.
        EXPECT_EQ((*jobs)->last_job_id, 7u);
        EXPECT_TRUE((*jobs)->running_jobs.empty());
    }

    // Trailing text after valid JSON, a list mixing entry forms, and a truncated array each make
    // their file load as defaults or empty.
    const std::string damaged_settings = R"({"receiveDir": "/srv/in"} x)";
    const std::string damaged_places = R"([[7, "a"], {"deviceId": 9}])";
    test::write_file(dir() / "settings.json", damaged_settings);
    test::write_file(dir() / "admin.json", damaged_places);
    test::write_file(dir() / "queue.json", "[");
    auto fallback = load();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(current_settings(*fallback), Settings{});
    EXPECT_TRUE(places_snapshot(fallback->places).empty());
    EXPECT_TRUE(fallback->jobs.list.lock_anyway()->jobs.empty());
    // Falling back never rewrites the damaged files on disk.
    EXPECT_EQ(test::read_file(dir() / "settings.json"), damaged_settings);
    EXPECT_EQ(test::read_file(dir() / "admin.json"), damaged_places);
    EXPECT_EQ(test::read_file(dir() / "queue.json"), "[");
}

TEST_F(AppStateTest, BrokenLocksFallBackToDefaultsAndAnEmptyList) {
    test::write_file(dir() / "settings.json", R"({"receiveDir": "/srv/in"})");
    test::write_file(dir() / "admin.json", R"([[7, "a"]])");
    auto state = load();
    ASSERT_NE(state, nullptr);
    break_lock(state->settings.current);
    break_lock(state->places.list);
    // With their locks broken, the readers return defaults and an empty list instead of failing.
    EXPECT_EQ(current_settings(*state), Settings{});
    EXPECT_TRUE(places_snapshot(state->places).empty());
    EXPECT_EQ(find_saved_place(*state, 7), std::nullopt);
    // Removal needs the list, so it fails and leaves the places file untouched.
    EXPECT_EQ(remove_saved_place(state->places, state->secrets, 7), std::unexpected(std::string("list unavailable")));
    EXPECT_EQ(test::read_file(dir() / "admin.json"), R"([[7, "a"]])");
}

TEST_F(AppStateTest, RemovingAPlaceRewritesTheListAndErasesItsNumber) {
    test::write_file(dir() / "admin.json", R"([[7, "a"], [9, "b"], [7, "c"]])");
    auto state = load();
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(platform::save_secret(state->secrets, security::place_password_key(7), "12345678").has_value());
    // Both entries with id 7 are removed, and the file is rewritten in object form with two-space
    // indentation.
    ASSERT_TRUE(remove_saved_place(state->places, state->secrets, 7).has_value());
    EXPECT_EQ(places_snapshot(state->places), (std::vector<Place>{{9, "b"}}));
    EXPECT_EQ(test::read_file(dir() / "admin.json"), "[\n  {\n    \"deviceId\": 9,\n    \"name\": \"b\"\n  }\n]");
    EXPECT_EQ(security::load_place_password(state->secrets, 7), std::nullopt);
}

TEST_F(AppStateTest, RemovingAnUnknownIdStillRewritesTheFileAndErasesTheNumber) {
    // A damaged places file loads as an empty list, which the removal then writes out as "[]".
    test::write_file(dir() / "admin.json", "damaged");
    auto state = load();
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(platform::save_secret(state->secrets, security::place_password_key(5), "12345678").has_value());
    ASSERT_TRUE(remove_saved_place(state->places, state->secrets, 5).has_value());
    EXPECT_EQ(test::read_file(dir() / "admin.json"), "[]");
    auto erased = platform::load_secret(state->secrets, security::place_password_key(5));
    // After erasing, the raw store still has an entry for the key, but its value is empty.
    ASSERT_TRUE(erased.has_value() && erased->has_value());
    EXPECT_TRUE((*erased)->empty());
}

TEST_F(AppStateTest, AFailedRewriteKeepsTheChangedList) {
    test::write_file(dir() / "admin.json", R"([[7, "a"]])");
    auto state = load();
    ASSERT_NE(state, nullptr);
    // Replacing the places file with a non-empty directory makes the final replace step fail after
    // the temporary file has been written.
    std::filesystem::remove(dir() / "admin.json");
    std::filesystem::create_directories(dir() / "admin.json" / "blocker");
    auto removed = remove_saved_place(state->places, state->secrets, 7);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().starts_with("cannot save " + (dir() / "admin.json").string() + ": "));
    // The in-memory list keeps the removal even though saving failed, and the temporary file stays
    // behind.
    EXPECT_TRUE(places_snapshot(state->places).empty());
    EXPECT_TRUE(std::filesystem::exists(dir() / "admin.tmp"));
}

TEST_F(AppStateTest, SignInGoesThroughTheLoginBackoffOfTheState) {
    auto state = load();
    ASSERT_NE(state, nullptr);
    state->locked = true;
    EXPECT_EQ(ensure_unlocked(*state), std::unexpected(std::string("sign in first")));
    EXPECT_EQ(sign_in_task(*state, "ruzurorowner", "wrong"),
              std::unexpected(std::string("wrong username or password")));
    // Right after a failed attempt, the login backoff refuses another try until the manual clock
    // moves on.
    EXPECT_FALSE(lock_login_backoff(*state)->check({}).has_value());
    clock.advance(std::chrono::seconds(1));
    // The username is accepted with surrounding spaces, so it is trimmed before comparison.
    EXPECT_TRUE(sign_in_task(*state, " ruzurorowner ", "ruzuror-login").has_value());
    EXPECT_FALSE(state->locked);
    // A successful sign-in leaves the sender backoff open for a sender id.
    EXPECT_TRUE(lock_sender_backoff(*state)->check(5).has_value());
}

TEST(DefaultReceiveDir, IsTheSettingOrDownloadsInTheProfile) {
    test::ScratchHome home;
    // An empty setting resolves to a folder under the profile's Downloads; any other value,
    // relative or absolute, is used as given.
    EXPECT_EQ(default_receive_dir(""), home.path() / "profile" / "Downloads" / "Brivel Ruzuror");
    EXPECT_EQ(default_receive_dir("in/here"), std::filesystem::path("in/here"));
    EXPECT_EQ(default_receive_dir("/srv/in"), std::filesystem::path("/srv/in"));
    home.environment().set("USERPROFILE", std::nullopt);
    home.environment().set("HOME", std::nullopt);
    // Without USERPROFILE or HOME the folder falls back under tmp, and computing it creates no
    // directories.
    EXPECT_EQ(default_receive_dir(""), home.path() / "tmp" / "Downloads" / "Brivel Ruzuror");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "tmp"));
}

TEST(UnixTime, CountsWholeSecondsAndNeverGoesBelowZero) {
    using namespace std::chrono;
    // Whole seconds are truncated, so 1999 ms gives 1, and any time before the epoch gives 0.
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-1))), 0u);
    EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-100000))), 0u);
    const auto system_seconds = [] {
        return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    };
    // Sampling the system clock on both sides of unix_now bounds its result without depending on
    // exact timing.
    const auto before = system_seconds();
    const auto now = unix_now();
    const auto after = system_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(ThisPcName, IsTheComputerNameEvenWhenEmpty) {
    test::ScratchHome home;
    home.environment().set("COMPUTERNAME", "DESK-7");
    EXPECT_EQ(this_pc_name(), "DESK-7");
    // An empty COMPUTERNAME is returned as empty rather than replaced.
    home.environment().set("COMPUTERNAME", "");
    EXPECT_EQ(this_pc_name(), "");
    // A value with an invalid UTF-8 byte is replaced by "This PC".
    home.environment().set("COMPUTERNAME", "bad\xff");
    EXPECT_EQ(this_pc_name(), "This PC");
}

}  // namespace
}  // namespace brivel::app
