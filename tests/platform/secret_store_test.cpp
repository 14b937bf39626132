/*
 * Exercises the file-backed secret store. Each test opens a store under a scratch home, then
 * saves, loads and tampers with the per-key files to check naming, replacement, absence,
 * permissions and error texts. A key maps to one file whose name comes from a hash of the key.
 * That file holds a protected blob rather than the value. Loading gives the value, gives nullopt
 * for a missing file, or fails with an error whose display text the tests pin down. A store opened
 * with a different DataProtector key file stands for another user.
 */
#include "brivel/platform/secret_store.hpp"

#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

using test::bytes_of;
using test::read_bytes;
using test::ScratchHome;
using test::write_bytes;

class SecretStoreTest : public ::testing::Test {
protected:
    // The store is opened under the scratch home, whose constructor has already pointed HOME and
    // XDG_CONFIG_HOME at the throw-away folder. A failed ASSERT here skips the test body, so store
    // is emplaced only after opening succeeded.
    void SetUp() override {
        auto opened = open_secret_store(home.path() / "data" / "Brivel Ruzuror" / "secrets");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        store.emplace(std::move(*opened));
    }

    std::size_t files_in_store() const {
        // Counts every entry in the store folder, leftover temporary files included. The tests use
        // this count to check that exactly one file remains after a save.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(store->dir), {}));
    }

    ScratchHome home;
    std::optional<SecretFileStore> store;
};

TEST_F(SecretStoreTest, OpeningCreatesTheFolderWithItsParents) {
    EXPECT_TRUE(std::filesystem::is_directory(store->dir));
    // Opening a folder that already exists succeeds too.
    EXPECT_TRUE(open_secret_store(store->dir).has_value());
}

TEST_F(SecretStoreTest, OpeningFailsWhereTheFolderCannotBeMade) {
    write_bytes(home.path() / "plain-file", {1});
    const auto dir = home.path() / "plain-file" / "secrets";
    auto opened = open_secret_store(dir);
    ASSERT_FALSE(opened.has_value());
    // A regular file on the path makes directory creation fail with ENOTDIR. The error is reported
    // with the create_dir_all wording and the full folder path.
    EXPECT_EQ(opened.error().display(),
              "secret store error: create_dir_all(" + dir.string() + ") failed: Not a directory (os error 20)");
}

TEST_F(SecretStoreTest, FileNameIsTheHexOfHalfTheKeysSha256) {
    EXPECT_EQ(secret_file_path("/s", "app_login_v1"), "/s/1c0f6c0699f4681bf0bcb6382340466b.bin");
    EXPECT_EQ(secret_file_path("/s", "place_password_7"), "/s/67ca1f8487b1f248e7f7e6301540aadf.bin");
    EXPECT_EQ(secret_file_path("/s", ""), "/s/e3b0c44298fc1c149afbf4c8996fb924.bin");
    // 32 lowercase hex digits encode 16 bytes, which is half of SHA-256's 32-byte digest. Adding
    // ".bin" gives the 36 characters checked below.
    const std::regex form("[0-9a-f]{32}\\.bin");
    for (auto key : {"device_identity_ed25519_seed_v1", "send_pin_123456789", "Key With Capitals"}) {
        auto name = secret_file_path(store->dir, key).filename().string();
        EXPECT_EQ(name.size(), 36u) << key;
        EXPECT_TRUE(std::regex_match(name, form)) << name;
    }
    // The hash covers the exact key bytes, so changing the case of a letter changes the file.
    EXPECT_NE(secret_file_path("/s", "key"), secret_file_path("/s", "Key"));
}

TEST_F(SecretStoreTest, SavedValueLoadsBackAndASecondSaveReplacesIt) {
    ASSERT_TRUE(save_secret(*store, "k", "first").has_value());
    ASSERT_TRUE(save_secret(*store, "k", "second").has_value());
    auto loaded = load_secret(*store, "k");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, bytes_of("second"));
    // Only the secret's own file remains: no temporary file is left behind.
    EXPECT_EQ(files_in_store(), 1u);
    // A saved file can be read and written by its owner only.
    EXPECT_EQ(test::permissions_of(secret_file_path(store->dir, "k")), 0600u);
    // The blob on disk is not the value.
    EXPECT_NE(read_bytes(secret_file_path(store->dir, "k")), bytes_of("second"));
}

TEST_F(SecretStoreTest, NeverSavedKeyIsAbsent) {
    // Another key's file in the folder does not make a missing key's lookup fail.
    ASSERT_TRUE(save_secret(*store, "other", "x").has_value());
    auto loaded = load_secret(*store, "never_saved");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::nullopt);
}

TEST_F(SecretStoreTest, EmptyValueIsNotAbsenceAndKeepsItsFile) {
    ASSERT_TRUE(save_secret(*store, "k", "12345678").has_value());
    // Saving an empty value still writes a non-empty blob. The empty secret therefore loads as a
    // present empty vector, which is distinct from nullopt.
    ASSERT_TRUE(save_secret(*store, "k", "").has_value());
    auto loaded = load_secret(*store, "k");
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE((*loaded)->empty());
    EXPECT_FALSE(read_bytes(secret_file_path(store->dir, "k")).empty());
}

TEST_F(SecretStoreTest, RemovedFolderReadsAbsentAndFailsToWrite) {
    ASSERT_TRUE(save_secret(*store, "k", "x").has_value());
    // With the folder gone, loading treats the missing file as absence. Saving does not recreate
    // the folder and reports ENOENT with the file's path.
    std::filesystem::remove_all(store->dir);
    auto loaded = load_secret(*store, "k");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::nullopt);
    auto saved = save_secret(*store, "k", "y");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "secret store error: writing " + secret_file_path(store->dir, "k").string() +
                                           " failed: No such file or directory (os error 2)");
}

TEST_F(SecretStoreTest, ChangedFileFailsWithTheUnprotectText) {
    ASSERT_TRUE(save_secret(*store, "k", "value").has_value());
    const auto path = secret_file_path(store->dir, "k");
    auto blob = read_bytes(path);
    // Flipping one bit in the middle of the blob must make unprotecting fail. The error text
    // covers both a wrong key and changed data.
    blob[blob.size() / 2] ^= 0x20;
    write_bytes(path, blob);
    auto loaded = load_secret(*store, "k");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(),
              "secret store error: unprotect failed: the data was protected by another user's key or has been "
              "changed");
}

TEST_F(SecretStoreTest, FileCopiedFromAnotherUsersStoreFails) {
    // A second store with its own key file stands for another user. Its blob, copied into this
    // store, cannot be unprotected with this store's key.
    auto other = open_secret_store(home.path() / "other" / "secrets", DataProtector(home.path() / "other.key"));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(save_secret(*other, "k", "theirs").has_value());
    std::filesystem::copy_file(secret_file_path(other->dir, "k"), secret_file_path(store->dir, "k"));
    auto loaded = load_secret(*store, "k");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().display().starts_with("secret store error: unprotect failed: "))
        << loaded.error().display();
}

TEST_F(SecretStoreTest, ReadOnlyFileIsNotReplaced) {
    ASSERT_TRUE(save_secret(*store, "k", "old").has_value());
    const auto path = secret_file_path(store->dir, "k");
    // With the file read-only for its owner, the save must fail with EACCES, leave the old value
    // loadable and leave no temporary file behind.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    auto saved = save_secret(*store, "k", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(),
              "secret store error: writing " + path.string() + " failed: Permission denied (os error 13)");
    EXPECT_EQ(*load_secret(*store, "k"), bytes_of("old"));
    EXPECT_EQ(files_in_store(), 1u);
}

TEST_F(SecretStoreTest, FolderInPlaceOfTheFileFailsToReadAndToWrite) {
    const auto path = secret_file_path(store->dir, "k");
    // A folder at the secret's path makes reading fail with EISDIR and writing fail the same way.
    // The folder itself stays the only entry.
    std::filesystem::create_directory(path);
    auto loaded = load_secret(*store, "k");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(),
              "secret store error: reading " + path.string() + " failed: Is a directory (os error 21)");
    auto saved = save_secret(*store, "k", "v");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(),
              "secret store error: writing " + path.string() + " failed: Is a directory (os error 21)");
    EXPECT_EQ(files_in_store(), 1u);
}

TEST_F(SecretStoreTest, FailedProtectionLeavesTheFileAlone) {
    ASSERT_TRUE(save_secret(*store, "k", "old").has_value());
    write_bytes(home.path() / "plain-file", {1});
    // The protector's key path runs through a regular file, so protecting fails. The good store
    // then still loads the old value, which shows the file was left alone.
    SecretFileStore broken{store->dir, DataProtector(home.path() / "plain-file" / "user.key")};
    auto saved = save_secret(broken, "k", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().display().starts_with("secret store error: protect failed: ")) << saved.error().display();
    EXPECT_EQ(*load_secret(*store, "k"), bytes_of("old"));
}

TEST_F(SecretStoreTest, ConcurrentSavesLeaveOneWholeValue) {
    std::vector<std::thread> threads;
    // Eight threads each save twenty times. Thread i writes 100 + i copies of the letter 'a' + i,
    // so both the length and the letter identify the writer.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i] {
            for (int n = 0; n < 20; ++n)
                (void)save_secret(*store, "k", std::string(100 + i, static_cast<char>('a' + i)));
        });
    }
    for (auto& thread : threads) thread.join();
    auto loaded = load_secret(*store, "k");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    const auto& value = **loaded;
    ASSERT_GE(value.size(), 100u);
    // The length names the writer; for example, 103 bytes means thread 3, whose value must be all
    // 'd'. A torn or mixed value fails this comparison.
    const auto i = value.size() - 100;
    EXPECT_EQ(value, std::vector<std::uint8_t>(100 + i, static_cast<std::uint8_t>('a' + i)));
    EXPECT_EQ(files_in_store(), 1u);
}

TEST_F(SecretStoreTest, LoadThroughTheFolderUsesTheCurrentUsersKey) {
    ASSERT_TRUE(save_secret(*store, "k", "v").has_value());
    // The folder-only overload of load_secret reads with the current user's default key, which is
    // the key the fixture's store was opened with.
    EXPECT_EQ(*load_secret(store->dir, "k"), bytes_of("v"));
}

}  // namespace
}  // namespace brivel::platform
