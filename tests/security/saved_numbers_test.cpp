/*
 * Tests the functions that keep numbers in the secret store: the permanent connection password,
 * per-PC place passwords and send PINs, and the stored device id. SecretStoreFixture supplies a
 * real file store. Its damage() makes an entry unreadable and make_read_only() makes it
 * unwritable, so error paths can be reached. Stored text goes through PIN normalisation, so white
 * space and hyphens are dropped and wrong lengths or letters count as unusable.
 */
#include "brivel/security/saved_numbers.hpp"

#include "brivel/log/log.hpp"
#include "brivel/security/secret_keys.hpp"
#include "secret_store_fixture.hpp"

namespace brivel::security {
namespace {

using SavedNumbers = SecretStoreFixture;

// The value, or the error's text marked as such, so that a failure shows what went wrong.
template <typename T>
T value_or_error(const std::expected<T, SecurityError>& result, T error_marker = {}) {
    // ADD_FAILURE records the error text but lets the test go on, and the marker then makes the
    // following comparison fail visibly.
    if (!result) ADD_FAILURE() << result.error().display();
    return result.value_or(error_marker);
}

// Exactly eight ASCII digits; find_first_not_of returns npos only when no other character is
// present.
bool is_eight_digits(const std::string& text) {
    return text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The id is written in plain decimal with no padding, up to the full 20 digits of the largest
// 64-bit value.
TEST(SecretKeys, PerPcKeysEndInThePlainDecimalId) {
    EXPECT_EQ(place_password_key(7), "place_password_7");
    EXPECT_EQ(send_pin_key(7), "send_pin_7");
    EXPECT_EQ(place_password_key(12345678), "place_password_12345678");
    EXPECT_EQ(send_pin_key(18446744073709551615u), "send_pin_18446744073709551615");
}

TEST_F(SavedNumbers, ConnectionPasswordIsCreatedOnceThenKept) {
    auto first = load_or_create_permanent_password(*store);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(is_eight_digits(*first)) << *first;
    // The literal key name checks which store entry holds the password.
    EXPECT_EQ(load("permanent_password_plaintext_for_pake_v1"), test::bytes_of(*first));
    // The second call finds the saved value and returns it instead of creating another one.
    EXPECT_EQ(value_or_error(load_or_create_permanent_password(*store)), *first);
}

TEST_F(SavedNumbers, StoredPasswordIsReturnedNormalisedAndNotRewritten) {
    save(permanent_password_key, " 0012-3456 7890 ");
    const auto blob = test::read_bytes(path_of(permanent_password_key));
    EXPECT_EQ(value_or_error(load_or_create_permanent_password(*store)), "001234567890");
    // The blob is byte-for-byte unchanged, so the normalised value is returned without being
    // written back.
    EXPECT_EQ(test::read_bytes(path_of(permanent_password_key)), blob);
}

TEST_F(SavedNumbers, UnusableStoredPasswordIsReplaced) {
    // Letters, an empty value, seven digits and non-UTF-8 bytes are each replaced by a fresh
    // eight-digit password, which is then saved.
    for (std::string_view stored : {"1234abcd", "", "1234567", "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"}) {
        save(permanent_password_key, stored);
        auto password = load_or_create_permanent_password(*store);
        ASSERT_TRUE(password.has_value()) << password.error().display();
        EXPECT_TRUE(is_eight_digits(*password)) << *password;
        EXPECT_EQ(load(permanent_password_key), test::bytes_of(*password));
    }
}

TEST_F(SavedNumbers, UnreadablePasswordIsAnErrorAndTheFileStays) {
    save(permanent_password_key, "12345678");
    damage(permanent_password_key);
    const auto blob = test::read_bytes(path_of(permanent_password_key));
    // Calling twice shows that the first failure did not replace the damaged entry.
    for (int call = 0; call < 2; ++call) {
        auto password = load_or_create_permanent_password(*store);
        ASSERT_FALSE(password.has_value());
        EXPECT_TRUE(password.error().is<SecurityError::Store>());
        EXPECT_TRUE(
            password.error().display().starts_with("secret store I/O failed: secret store error: unprotect failed: "))
            << password.error().display();
    }
    EXPECT_EQ(test::read_bytes(path_of(permanent_password_key)), blob);
}

TEST_F(SavedNumbers, CreatingAPasswordThatCannotBeStoredKeepsTheOldOne) {
    save(permanent_password_key, "12345678");
    make_read_only(permanent_password_key);
    auto created = create_permanent_password(*store);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(), "secret store I/O failed: secret store error: writing " +
                                             path_of(permanent_password_key).string() +
                                             " failed: Permission denied (os error 13)");
    // The failed write leaves the earlier password in place and still loadable.
    EXPECT_EQ(value_or_error(load_or_create_permanent_password(*store)), "12345678");
}

TEST_F(SavedNumbers, LoadPinSecretNormalisesAndReportsStoreErrors) {
    save("a", "1111 2222");
    save("b", "not a pin");
    save("c", "2222 3333");
    damage("c");
    EXPECT_EQ(value_or_error(load_pin_secret(*store, "a")), "11112222");
    // The "error" marker tells an error apart from an empty result: invalid text and an absent key
    // both come back as nullopt without an error.
    EXPECT_EQ(value_or_error(load_pin_secret(*store, "b"), std::optional<std::string>("error")), std::nullopt);
    EXPECT_EQ(value_or_error(load_pin_secret(*store, "absent"), std::optional<std::string>("error")), std::nullopt);
    auto damaged = load_pin_secret(*store, "c");
    ASSERT_FALSE(damaged.has_value());
    // Only an unreadable entry turns into a Store error here.
    EXPECT_TRUE(damaged.error().is<SecurityError::Store>());
}

TEST_F(SavedNumbers, PlacePasswordIsNormalisedOrNothingNeverAnError) {
    save(place_password_key(7), "8765-4321");
    save(place_password_key(8), "8765 432");
    save(place_password_key(9), "12345678");
    damage(place_password_key(9));
    EXPECT_EQ(load_place_password(*store, 7), "87654321");
    EXPECT_EQ(load_place_password(*store, 8), std::nullopt);
    // An unreadable place password also comes back as nullopt, the same as unusable text or an
    // absent key.
    EXPECT_EQ(load_place_password(*store, 9), std::nullopt);
    EXPECT_EQ(load_place_password(*store, 10), std::nullopt);
}

TEST_F(SavedNumbers, ErasingAPlacePasswordLeavesAnEmptyValue) {
    save(place_password_key(7), "87654321");
    erase_place_password(*store, 7);
    EXPECT_EQ(load_place_password(*store, 7), std::nullopt);
    // Erasing stores an empty value rather than removing the entry, so load finds a present but
    // empty secret.
    EXPECT_EQ(load(place_password_key(7)), platform::SecretValue{});
}

TEST_F(SavedNumbers, FailedEraseIsOnlyAWarning) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    save(place_password_key(7), "87654321");
    make_read_only(place_password_key(7));
    // erase_place_password reports nothing to its caller; a failed write appears only as one Warn
    // log record with the store error as its field.
    erase_place_password(*store, 7);
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "brivel_durezud_lib::places");
    EXPECT_EQ(records[0].message, "could not erase a saved password");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "error");
    EXPECT_EQ(records[0].fields[0].value, "secret store error: writing " + path_of(place_password_key(7)).string() +
                                              " failed: Permission denied (os error 13)");
    EXPECT_EQ(load_place_password(*store, 7), "87654321");
}

TEST_F(SavedNumbers, ClearingASendPinStoresTheEmptyValue) {
    save(send_pin_key(5), "11223344");
    // clear_send_pin writes an empty value and, unlike the place-password erase, returns the write
    // failure to its caller.
    ASSERT_TRUE(clear_send_pin(*store, 5).has_value());
    EXPECT_EQ(load(send_pin_key(5)), platform::SecretValue{});
    make_read_only(send_pin_key(5));
    auto cleared = clear_send_pin(*store, 5);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_TRUE(cleared.error().display().starts_with("secret store I/O failed: secret store error: writing "));
}

TEST_F(SavedNumbers, StoredDeviceIdParsesPlainDecimalOnly) {
    // With no stored id there is nothing to parse.
    EXPECT_EQ(stored_device_id(*store), std::nullopt);
    struct Case {
        std::string stored;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"123456789", 123456789},
        {"123 456 789", std::nullopt},
        {"", std::nullopt},
        {"+123456789", 123456789},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 123", std::nullopt},
        {"123\n", std::nullopt},
        {"000000042", 42},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"12\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        save(device_id_key, c.stored);
        // Only plain decimal is accepted: one leading '+' and leading zeros are allowed, while
        // spaces, '-', a trailing newline, non-UTF-8 bytes and values past the 64-bit maximum give
        // nullopt.
        EXPECT_EQ(stored_device_id(*store), c.expected) << c.stored;
    }
    save(device_id_key, "123456789");
    damage(device_id_key);
    // An unreadable entry gives nullopt as well, not an error.
    EXPECT_EQ(stored_device_id(*store), std::nullopt);
}

}  // namespace
}  // namespace brivel::security
