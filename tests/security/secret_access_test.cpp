/*
 * Tests the store helpers. store_secret wraps a failed save in SecurityError::Store and leaves the
 * old value. secret_ok_or_none collapses both load errors and absence into nullopt.
 * utf8_ok_or_none yields text only for valid UTF-8.
 */
#include "brivel/security/secret_access.hpp"

#include "secret_store_fixture.hpp"

namespace brivel::security {
namespace {

using SecretAccess = SecretStoreFixture;

TEST_F(SecretAccess, StoreSecretOverAReadOnlyFileFailsWithTheNestedStoreText) {
    save("k", "old");
    make_read_only("k");
    auto stored = store_secret(*store, "k", "new");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().is<SecurityError::Store>());
    EXPECT_EQ(stored.error().display(), "secret store I/O failed: secret store error: writing " +
                                            path_of("k").string() + " failed: Permission denied (os error 13)");
    // The failed write leaves the previous bytes in place.
    EXPECT_EQ(load("k"), test::bytes_of("old"));
}

TEST_F(SecretAccess, StoreSecretWritesTheValue) {
    ASSERT_TRUE(store_secret(*store, "k", "value").has_value());
    EXPECT_EQ(load("k"), test::bytes_of("value"));
}

TEST_F(SecretAccess, SecretOkOrNoneDropsErrorsAndAbsence) {
    save("present", "v");
    save("damaged", "v");
    damage("damaged");
    EXPECT_EQ(secret_ok_or_none(platform::load_secret(*store, "present")), test::bytes_of("v"));
    EXPECT_EQ(secret_ok_or_none(platform::load_secret(*store, "absent")), std::nullopt);
    // The load error from the damaged entry is dropped, so it looks the same as an absent key.
    EXPECT_EQ(secret_ok_or_none(platform::load_secret(*store, "damaged")), std::nullopt);
}

TEST(Utf8OkOrNone, TextOnlyWhenValid) {
    // Empty input is valid UTF-8 and gives an empty string, not nullopt.
    EXPECT_EQ(utf8_ok_or_none({}), "");
    EXPECT_EQ(utf8_ok_or_none(test::bytes_of("B\xC3\xBCro")), "B\xC3\xBCro");
    EXPECT_EQ(utf8_ok_or_none({0x31, 0xFF, 0x32}), std::nullopt);
    // Overlong encodings and surrogate code points are rejected even though their byte patterns
    // look well formed.
    EXPECT_EQ(utf8_ok_or_none({0xC0, 0xB1}), std::nullopt);        // overlong '1'
    EXPECT_EQ(utf8_ok_or_none({0xED, 0xA0, 0x80}), std::nullopt);  // a surrogate
}

}  // namespace
}  // namespace brivel::security
