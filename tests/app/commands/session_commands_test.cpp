/*
 * Drives the session commands through CommandHarness and checks their JSON answers or failure
 * texts. lock_state is checked against whatever login sits in the secret store, sign_in against a
 * wrong login, this_pc for creating and then reusing a connection password, and
 * set_connection_password for normalising typed digits. The helpers read the password back through
 * this_pc and write a login straight into the harness's secret store. Within one harness, each
 * step sees the state the earlier commands left behind.
 */
#include <gtest/gtest.h>

#include "brivel/app/state/this_pc.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/app_login.hpp"
#include "brivel/security/secret_keys.hpp"
#include "command_harness.hpp"

namespace brivel::app::commands::test {
namespace {

// Returns the connectionPassword field of this_pc, or a marker string holding the error, so a
// failed call shows up as a mismatch in EXPECT_EQ instead of throwing on a missing value.
std::string connection_password(CommandHarness& harness) {
    auto pc = harness.call("this_pc");
    return pc ? (*pc)["connectionPassword"].get<std::string>() : "<failed: " + pc.error() + ">";
}

// ASSERT_TRUE in a void helper returns only from the helper, so a failed save does not stop the
// calling test; the lock_state checks after it fail instead.
void store_login(CommandHarness& harness, std::string_view value) {
    ASSERT_TRUE(platform::save_secret(harness.state().secrets, security::app_login_key, value));
}

TEST(LockState, TellsTheEditionTheFlagAndWhetherTheBuiltInLoginIsInForce) {
    CommandHarness harness;
    EXPECT_EQ(text_of(harness.call("lock_state")), R"({"edition":"client","locked":false,"defaultLogin":true})");
    // lock answers null, yet the lock_state after it still reports locked as false for this client
    // edition.
    EXPECT_EQ(value_of(harness.call("lock")), nullptr);
    EXPECT_EQ(text_of(harness.call("lock_state")), R"({"edition":"client","locked":false,"defaultLogin":true})");

    const std::string builtin = security::default_app_login().password_hash;
    // The stored login is a user name, a line feed, then a password hash. Keeping the built-in
    // hash under another name still counts as the default login.
    store_login(harness, "someone else\n" + builtin);
    EXPECT_EQ(text_of(harness.call("lock_state")), R"({"edition":"client","locked":false,"defaultLogin":true})")
        << "the user name plays no part";

    std::string changed = builtin;
    // Flips only the last character, to B if it was A and to A otherwise, so the hash differs from
    // the built-in one by a single character, which must already turn defaultLogin off.
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    store_login(harness, "admin\n" + changed);
    EXPECT_EQ(text_of(harness.call("lock_state")), R"({"edition":"client","locked":false,"defaultLogin":false})");

    // Without a line feed the value cannot be split into name and hash, and lock_state reports a
    // secret-store failure instead of falling back to the default.
    store_login(harness, "admin without a line feed");
    EXPECT_EQ(failure_of(harness.call("lock_state")), "secret store I/O failed: stored login is damaged");
}

TEST(SignIn, AWrongLoginIsRefusedFromTheBlockingPool) {
    CommandHarness harness;
    EXPECT_EQ(failure_of(harness.call("sign_in", {{"username", "admin"}, {"password", "not it"}})),
              "wrong username or password");
}

TEST(ThisPc, CreatesTheConnectionPasswordOnceAndShowsTheGroupedId) {
    CommandHarness harness;
    auto first = harness.call("this_pc");
    ASSERT_TRUE(first) << first.error();
    // No device ID has been stored yet, so deviceId is empty.
    EXPECT_EQ((*first)["deviceId"], "");
    const std::string password = (*first)["connectionPassword"];
    EXPECT_EQ(password.size(), 8u);
    EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ((*first)["name"], this_pc_name());
    EXPECT_EQ((*first)["connected"], false);
    EXPECT_EQ(connection_password(harness), password) << "a second call answers the same password";

    ASSERT_TRUE(platform::save_secret(harness.state().secrets, security::device_id_key, "7654321"));
    auto second = harness.call("this_pc");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dump(), nlohmann::ordered_json({{"deviceId", "007 654 321"},
                                                      {"connectionPassword", password},
                                                      {"name", this_pc_name()},
                                                      {"connected", false}})
                                  .dump());
}

TEST(ConnectionPassword, TypedNumbersAreStoredNormalisedAndBadOnesChangeNothing) {
    CommandHarness harness;
    struct Case {
        std::string typed;
        std::string answer;  // "<ok>" or the failure
        std::string stored;  // the password in force afterwards
    };
    // The cases run in order, and each starts from the password the previous one left. Spaces,
    // hyphens and surrounding whitespace are dropped, and what remains must be 8 to 12 digits. A
    // refused value keeps the old password: 12345678 after the short and long inputs, and
    // 123456789012 after the letters.
    const std::vector<Case> cases{
        {"1234 5678", "<ok>", "12345678"},
        {"1234567", "use 8 to 12 digits", "12345678"},
        {"1234567890123", "use 8 to 12 digits", "12345678"},
        {"12-34-56-78-90-12", "<ok>", "123456789012"},
        {"abcdefgh", "use 8 to 12 digits", "123456789012"},
        {"\xe3\x80\x80"
         "00000001\t",
         "<ok>", "00000001"},  // ideographic space and a tab
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(harness.call("set_connection_password", {{"password", c.typed}})), c.answer) << c.typed;
        EXPECT_EQ(connection_password(harness), c.stored) << c.typed;
    }

    // new_connection_password replaces the typed password with a fresh 8-character one; comparing
    // it with 00000001 shows the typed value is no longer in force.
    EXPECT_EQ(value_of(harness.call("new_connection_password")), nullptr);
    const std::string created = connection_password(harness);
    EXPECT_EQ(created.size(), 8u);
    EXPECT_NE(created, "00000001");
}

}  // namespace
}  // namespace brivel::app::commands::test
