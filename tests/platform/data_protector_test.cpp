/*
 * Tests sealing and opening byte values with a 32-byte key. DataProtector::with_key uses a key
 * held in memory, and DataProtector(path) uses a key file. The free protect and unprotect use the
 * user's key file, found through XDG_CONFIG_HOME or HOME, which protect creates on first use.
 * Every failure comes back as a secret-store error whose display text the tests compare.
 */
#include "brivel/platform/data_protector.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

using test::bytes_of;
using test::permissions_of;
using test::read_bytes;
using test::ScratchHome;
using test::write_bytes;

// Text for a blob that fails its check, whether it was sealed with another key or altered.
constexpr std::string_view changed_text =
    "secret store error: unprotect failed: the data was protected by another user's key or has been changed";

std::array<std::uint8_t, protection_key_size> key_filled_with(std::uint8_t byte) {
    std::array<std::uint8_t, protection_key_size> key{};
    key.fill(byte);
    return key;
}

TEST(DataProtector, RoundTripsAValue) {
    ScratchHome home;
    auto value = bytes_of("12345678");
    auto blob = protect(value);
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    // The blob differs from the plain value.
    EXPECT_NE(*blob, value);
    auto opened = unprotect(*blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, value);
}

TEST(DataProtector, EmptyValueGivesANonEmptyBlobThatReadsBackEmpty) {
    auto protector = DataProtector::with_key(key_filled_with(1));
    auto blob = protector.protect({});
    ASSERT_TRUE(blob.has_value());
    // Even an empty value gives a 41-byte blob.
    EXPECT_EQ(blob->size(), 1u + 24u + 16u);
    auto opened = protector.unprotect(*blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST(DataProtector, SameValueTwiceGivesDifferentBlobs) {
    auto protector = DataProtector::with_key(key_filled_with(1));
    auto value = bytes_of("same");
    // Each call gives a different blob for the same value.
    EXPECT_NE(*protector.protect(value), *protector.protect(value));
}

TEST(DataProtector, AnyChangedByteFailsToUnprotect) {
    auto protector = DataProtector::with_key(key_filled_with(1));
    auto blob = *protector.protect(bytes_of("connection password"));
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto changed = blob;
        // Flipping the low bit of any single byte, the first byte included, must make unprotect
        // fail.
        changed[i] ^= 0x01;
        auto opened = protector.unprotect(changed);
        ASSERT_FALSE(opened.has_value()) << "byte " << i;
        EXPECT_TRUE(opened.error().display().starts_with("secret store error: unprotect failed: ")) << i;
    }
    auto last_bit = blob;
    last_bit.back() ^= 0x80;
    // A change in the last byte gives exactly the changed-data text.
    EXPECT_EQ(protector.unprotect(last_bit).error().display(), changed_text);
}

TEST(DataProtector, TruncatedOrForeignDataFailsToUnprotect) {
    auto protector = DataProtector::with_key(key_filled_with(1));
    auto blob = *protector.protect(bytes_of("x"));
    // Lengths of 0, 1 and 40 are all shorter than the 41-byte empty blob; blob.size() - 1 is one
    // byte short of this blob.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{40}, blob.size() - 1}) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
        auto opened = protector.unprotect(cut);
        ASSERT_FALSE(opened.has_value()) << size;
        // kind() and text() hold the two parts of the display text: the kind, and the rest after
        // it.
        EXPECT_EQ(opened.error().kind(), WindowsPlatformError::Kind::SecretStore);
        EXPECT_TRUE(opened.error().text().starts_with("unprotect failed: ")) << size;
    }
}

TEST(DataProtector, BlobFromAnotherKeyFails) {
    auto mine = DataProtector::with_key(key_filled_with(1));
    auto theirs = DataProtector::with_key(key_filled_with(2));
    auto blob = *theirs.protect(bytes_of("device seed"));
    auto opened = mine.unprotect(blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), changed_text);
}

TEST(DataProtector, BlobFromAnotherUsersKeyFileFails) {
    ScratchHome home;
    DataProtector other(home.path() / "other-user.key");
    auto blob = *other.protect(bytes_of("value"));
    auto mine = protect(bytes_of("value"));
    ASSERT_TRUE(mine.has_value());
    // Each key rejects the other's blobs with the same text.
    EXPECT_EQ(unprotect(blob).error().display(), changed_text);
    EXPECT_EQ(other.unprotect(*mine).error().display(), changed_text);
}

TEST(DataProtector, UserKeyIsCreatedOnFirstUseOwnerOnly) {
    ScratchHome home;
    ASSERT_TRUE(protect(bytes_of("v")).has_value());
    EXPECT_EQ(read_bytes(home.key_file()).size(), protection_key_size);
    // The key file is readable only by its owner, and its folder is open only to its owner.
    EXPECT_EQ(permissions_of(home.key_file()), 0600u);
    EXPECT_EQ(permissions_of(home.key_file().parent_path()), 0700u);
    // The key stays: a second use neither replaces it nor leaves temporary files.
    auto key = read_bytes(home.key_file());
    ASSERT_TRUE(protect(bytes_of("w")).has_value());
    EXPECT_EQ(read_bytes(home.key_file()), key);
    // The folder holds nothing but the key file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.key_file().parent_path()), {}), 1);
}

TEST(DataProtector, UserKeyFilePathFollowsXdgConfigHomeThenHome) {
    ScratchHome home;
    EXPECT_EQ(user_key_file_path(), home.key_file());
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
    home.environment().set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(user_key_file_path(), home.path() / ".config/brivel-ruzuror/user-protection.key");
    home.environment().unset("XDG_CONFIG_HOME");
    EXPECT_EQ(user_key_file_path(), home.path() / ".config/brivel-ruzuror/user-protection.key");
    home.environment().unset("HOME");
    EXPECT_EQ(user_key_file_path(), std::nullopt);
    // With no key path, protect fails with its own text and creates no key anywhere.
    auto blob = protect(bytes_of("v"));
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().display(),
              "secret store error: protect failed: no folder for the key file (neither XDG_CONFIG_HOME nor HOME is "
              "an absolute path)");
}

TEST(DataProtector, UnprotectWithoutAKeyFileFailsAndCreatesNone) {
    ScratchHome home;
    auto blob = *DataProtector::with_key(key_filled_with(3)).protect(bytes_of("v"));
    auto opened = unprotect(blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "secret store error: unprotect failed: key file " + home.key_file().string() +
                                            ": No such file or directory (os error 2)");
    // Only protect creates the key file; unprotect reports the missing file (os error 2) and
    // leaves none behind.
    EXPECT_FALSE(std::filesystem::exists(home.key_file()));
}

TEST(DataProtector, KeyFileOfTheWrongLengthIsRefused) {
    ScratchHome home;
    auto key_file = home.path() / "short.key";
    write_bytes(key_file, {1, 2, 3, 4, 5});
    auto blob = DataProtector(key_file).protect(bytes_of("v"));
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().display(),
              "secret store error: protect failed: key file " + key_file.string() + ": holds 5 bytes instead of 32");
    // The short key file is neither used nor replaced.
    EXPECT_EQ(read_bytes(key_file).size(), 5u);
}

TEST(DataProtector, ConcurrentFirstUsesAllEndUpWithTheOneKey) {
    ScratchHome home;
    for (int round = 0; round < 20; ++round) {
        // Each round uses a fresh folder, so every thread races to create the key.
        const auto key_file = home.path() / ("race-" + std::to_string(round)) / "user.key";
        std::vector<std::vector<std::uint8_t>> blobs(8);
        std::vector<std::thread> threads;
        for (auto& blob : blobs) {
            threads.emplace_back([&blob, &key_file] {
                // A failed protect leaves an empty blob, which unprotect rejects, so any failure
                // shows in the check below.
                blob = DataProtector(key_file).protect(bytes_of("v")).value_or(std::vector<std::uint8_t>{});
            });
        }
        for (auto& thread : threads) thread.join();
        DataProtector final_key(key_file);
        for (const auto& blob : blobs) {
            // Every thread's blob opens with the key left on disk, so all threads used that one
            // key.
            ASSERT_TRUE(final_key.unprotect(blob).has_value()) << "round " << round;
        }
        // No temporary file from the race remains.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file.parent_path()), {}), 1);
    }
}

}  // namespace
}  // namespace brivel::platform
