/*
 * Tests the app login. A stored login is a user name, a line feed and an Argon2 PHC hash, kept in
 * a secret store under a fixed test key. A built-in default applies when nothing is stored, and
 * two environment variables can replace that default. Sign-in passes through a backoff driven by a
 * manual clock and clears a shared locked flag on success. The tests pin down trimming, hash
 * variants, damaged data, store errors, the lock-change log record and the guard texts.
 */
#include "brivel/security/app_login.hpp"

#include <argon2.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/secret_keys.hpp"

namespace brivel::security {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view built_in_user = "ruzurorowner";
constexpr std::string_view built_in_password = "ruzuror-login";

// A PHC string of the password under the given Argon2 variant, with small parameters to keep tests quick.
std::string phc_of(std::string_view password, argon2_type type = Argon2_id) {
    // A fixed salt with one pass, 64 KiB and one lane keeps hashing fast. argon2_hash writes a
    // terminated string into the zeroed buffer, so data() converts directly.
    const std::array<std::uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<char, 256> encoded{};
    const int rc = argon2_hash(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                               encoded.data(), encoded.size(), type, ARGON2_VERSION_13);
    EXPECT_EQ(rc, ARGON2_OK);
    return encoded.data();
}

// Restores an environment variable when the test ends.
class ScopedVariable {
public:
    // Only the name pointer is kept, so it must outlive this object. The callers pass named
    // constants and literals.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        // A nullopt value unsets the variable instead of setting it.
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class AppLoginTest : public ::testing::Test {
protected:
    AppLoginTest() {
        // Leftovers from an earlier run are removed before opening. The folder name holds the
        // process id and the test name, so separate tests never share a folder.
        std::filesystem::remove_all(dir_);
        store_ = *platform::open_secret_store(dir_, platform::DataProtector::with_key(key_));
    }
    ~AppLoginTest() override { std::filesystem::remove_all(dir_); }

    // ASSERT_TRUE on a failed save returns only from this helper, not from the calling test.
    void store_login(std::string_view text) { ASSERT_TRUE(platform::save_secret(store_, app_login_key, text)); }

    [[nodiscard]] std::expected<void, std::string> sign_in(std::string_view user, std::string_view password) {
        // Every call shares the fixture's backoff and locked flag, so failures add up across
        // calls.
        return sign_in_task(store_, backoff_, locked_, user, password);
    }

    // Only the first byte is 7 and the rest are zero. The store-error test uses a key starting
    // with 9 as a different key.
    std::array<std::uint8_t, 32> key_{7};
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("brivel-login-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::SecretFileStore store_;
    async::ManualClock clock_;
    // Members are built in declaration order, so clock_ exists before the backoff that refers to
    // it.
    LoginBackoff backoff_{clock_};
    std::atomic<bool> locked_{false};
    // Both default-login variables are unset for each test, so a value in the real environment
    // cannot change the built-in default.
    ScopedVariable default_user_{default_login_user_variable, std::nullopt};
    ScopedVariable default_hash_{default_login_hash_variable, std::nullopt};
};

TEST_F(AppLoginTest, WithoutAStoredLoginOnlyTheBuiltInDefaultSignsIn) {
    auto login = load_app_login(store_);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->user_name, built_in_user);
    EXPECT_EQ(login->password_hash.size(), 97u);
    EXPECT_TRUE(login->password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_EQ(verify_app_login(store_, built_in_user, built_in_password), true);
    // A trailing space makes the password wrong, because passwords are compared exactly as typed.
    EXPECT_EQ(verify_app_login(store_, built_in_user, "ruzuror-login "), false);
    EXPECT_EQ(verify_app_login(store_, "admin", built_in_password), false);
    EXPECT_EQ(stored_login_name(store_), std::string(built_in_user));
}

TEST_F(AppLoginTest, AnEmptyStoredLoginCountsAsNone) {
    // An empty stored value exists in the store but is treated as no login.
    store_login("");
    EXPECT_EQ(verify_app_login(store_, built_in_user, built_in_password), true);
}

TEST_F(AppLoginTest, TheOwnerCanReplaceTheDefaultLogin) {
    ScopedVariable user(default_login_user_variable, "owner");
    // With both variables set, that user and hash become the default and the built-in pair stops
    // working.
    ScopedVariable hash(default_login_hash_variable, phc_of("owner password"));
    EXPECT_EQ(verify_app_login(store_, "owner", "owner password"), true);
    EXPECT_EQ(verify_app_login(store_, built_in_user, built_in_password), false);
}

TEST_F(AppLoginTest, TheUserNameIsTrimmedButCaseSensitive) {
    store_login("alice\n" + phc_of("correct horse"));
    EXPECT_TRUE(sign_in(" \talice\u3000\n", "correct horse").has_value());
    // The wrong case fails as a credential error and starts a one-second wait.
    EXPECT_EQ(sign_in("Alice", "correct horse"), std::unexpected(std::string("wrong username or password")));
    // The wrong case counted as a failure: the next attempt must wait.
    EXPECT_EQ(sign_in("alice", "correct horse"),
              std::unexpected(std::string("too many failed attempts; locked out for 1s")));
    // Once the manual clock moves one second, the correct login goes through.
    clock_.advance(1s);
    EXPECT_TRUE(sign_in("alice", "correct horse").has_value());
}

TEST_F(AppLoginTest, ThePasswordIsTakenExactlyAsTyped) {
    store_login("alice\n" + phc_of("correct horse"));
    EXPECT_EQ(verify_app_login(store_, "alice", " correct horse"), false);
    EXPECT_EQ(verify_app_login(store_, "alice", "correct horse"), true);
}

TEST_F(AppLoginTest, AnyArgon2VariantVerifiesAndOtherAlgorithmsDoNot) {
    store_login("bob\n" + phc_of("pw", Argon2_i));
    EXPECT_EQ(verify_app_login(store_, "bob", "pw"), true);
    store_login("bob\n" + phc_of("pw", Argon2_d));
    EXPECT_EQ(verify_app_login(store_, "bob", "pw"), true);
    // A non-Argon2 hash, and an Argon2 hash with an unusable memory size, give false rather than
    // an error.
    store_login("bob\n$scrypt$ln=4,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA");
    EXPECT_EQ(verify_app_login(store_, "bob", "pw"), false);
    store_login("bob\n$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA");  // unusable memory size
    EXPECT_EQ(verify_app_login(store_, "bob", "pw"), false);
}

struct DamagedLoginCase {
    const char* name;
    std::string stored;
    std::string error;
};

TEST_F(AppLoginTest, ADamagedStoredLoginFailsEverySignInWithoutCountingAFailure) {
    // Each damaged form gives the same error on every attempt, never the lockout text, which shows
    // no failure was counted. Verify then returns an error rather than false.
    const std::vector<DamagedLoginCase> table = {
        {"no_line_feed", "alice", "secret store I/O failed: stored login is damaged"},
        {"not_text", "alice\n\xff", "secret store I/O failed: stored login is not valid text"},
        {"not_a_hash", "alice\nnot a hash", "password hashing failed: password hash string invalid"},
        {"second_line_feed", "alice\n" + phc_of("pw") + "\n", "password hashing failed: password hash string invalid"},
    };
    for (const auto& c : table) {
        store_login(c.stored);
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(sign_in("alice", "pw"), std::unexpected(c.error)) << c.name;
        }
        EXPECT_FALSE(verify_app_login(store_, built_in_user, built_in_password).has_value()) << c.name;
    }
}

TEST_F(AppLoginTest, AStoreThatCannotBeReadIsAStoreError) {
    store_login("alice\n" + phc_of("pw"));
    // A store over the same folder with a different key cannot unprotect the saved login. The load
    // error wraps the secret store's own text.
    const platform::SecretFileStore other{dir_, platform::DataProtector::with_key(std::array<std::uint8_t, 32>{9})};
    auto login = load_app_login(other);
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(login.error().display().starts_with("secret store I/O failed: secret store error: "))
        << login.error().display();
}

// Two failures set waits of 1 s and then 2 s. After the success, a new failure waits only 1 s,
// which shows the backoff was reset.
TEST_F(AppLoginTest, ASuccessfulSignInClearsTheBackoffAndUnlocks) {
    auto sink = std::make_shared<log::MemorySink>();
    // Captures log records at info level; the only one expected is the lock changing to false.
    log::install(sink, *log::Filter::parse("info"));
    store_login("alice\n" + phc_of("pw"));
    EXPECT_FALSE(sign_in("alice", "nope").has_value());
    clock_.advance(1s);
    EXPECT_FALSE(sign_in("alice", "nope").has_value());
    clock_.advance(2s);
    locked_ = true;
    EXPECT_TRUE(sign_in("alice", "pw").has_value());
    EXPECT_FALSE(locked_);
    EXPECT_FALSE(sign_in("alice", "nope").has_value());
    EXPECT_EQ(sign_in("alice", "pw"), std::unexpected(std::string("too many failed attempts; locked out for 1s")));

    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "brivel_durezud_lib::state");
    EXPECT_EQ(records[0].message, "app lock changed");
    EXPECT_EQ(records[0].level, log::Level::Info);
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "locked");
    EXPECT_EQ(records[0].fields[0].value, "false");
    // Installs a fresh sink with the environment's filter, so later tests do not log into this
    // test's sink.
    log::install(std::make_shared<log::MemorySink>(), log::Filter::from_environment());
}

TEST(LoginGuards, LockAndAdminOnlyTexts) {
    std::atomic<bool> locked{false};
    EXPECT_TRUE(ensure_unlocked(locked).has_value());
    locked = true;
    EXPECT_EQ(ensure_unlocked(locked), std::unexpected(std::string("sign in first")));
    // change_login_task is expected to refuse these arguments with the admin-only text.
    EXPECT_EQ(change_login_task("old", "alice", "new password"),
              std::unexpected(std::string("only the admin app can do that")));
}

}  // namespace
}  // namespace brivel::security
