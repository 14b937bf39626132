// The rules of the receive task that do not need a peer: the incoming sign-in policy on a clock the test
// moves, the checks of an offer and the clean-up of the partial folder (the admission slots have their own).
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/app/receive/incoming_offer.hpp"
#include "brivel/app/receive/incoming_sign_in_policy.hpp"
#include "receive_test_support.hpp"

namespace brivel::app::receive_test {
namespace {

using namespace std::chrono_literals;
using security::SecurityError;
using signaling::test::ScratchFolder;

std::optional<std::uint64_t> locked_out_for(const std::expected<std::uint64_t, SecurityError>& admitted) {
    if (admitted) return std::nullopt;
    const auto* locked = admitted.error().get_if<SecurityError::LockedOut>();
    if (locked == nullptr) return std::nullopt;
    return locked->retry_after_secs;
}

std::size_t window_size(AppState& state) {
    return state.sign_in_window.lock_anyway()->attempts.size();
}

class IncomingSignInPolicy : public ::testing::Test {
protected:
    ClockedAppState app_;
    AppState& state_ = app_.state();
    async::ManualClock& clock_ = app_.clock();

    void record_failures(std::uint64_t from, int count) {
        auto backoff = lock_sender_backoff(state_);
        for (int i = 0; i < count; ++i) backoff->record_failure(from);
    }
};

TEST_F(IncomingSignInPolicy, TwentyAttemptsWithin600SecondsLockEverySenderOut) {
    for (std::uint64_t from = 1; from <= 20; ++from) {
        ASSERT_TRUE(admit_incoming_sign_in(state_, from)) << from;
        clock_.advance(1s);
    }
    clock_.advance(5500ms);  // the oldest attempt is 25.5 s old
    const auto refused = admit_incoming_sign_in(state_, 99);
    EXPECT_EQ(locked_out_for(refused), 574u);
    EXPECT_EQ(refused.error().display(), "too many failed attempts; locked out for 574s");
    // A refusal is recorded nowhere.
    EXPECT_EQ(window_size(state_), 20u);
    EXPECT_EQ(state_.sign_in_window.lock_anyway()->last_attempt_number, 20u);
    EXPECT_TRUE(lock_sender_backoff(state_)->check(99));

    // Still full while the oldest attempt is 599.9 s old; free once it is 600 whole seconds old.
    clock_.advance(600s - 25500ms - 100ms);
    EXPECT_EQ(locked_out_for(admit_incoming_sign_in(state_, 99)), 0u);
    clock_.advance(100ms);
    const auto admitted = admit_incoming_sign_in(state_, 99);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(*admitted, 21u);
    EXPECT_EQ(window_size(state_), 20u);  // the oldest left, this one came in
}

TEST_F(IncomingSignInPolicy, SuccessfulSignInsDoNotFillTheWindow) {
    for (std::uint64_t from = 1; from <= 25; ++from) {
        const auto admitted = admit_incoming_sign_in(state_, from);
        ASSERT_TRUE(admitted) << from;
        settle_incoming_sign_in(state_, from, *admitted);
    }
    EXPECT_EQ(window_size(state_), 0u);
}

TEST_F(IncomingSignInPolicy, SenderWaitsOutItsBackoffAndIsNotCountedWhileRefused) {
    record_failures(7, 3);
    clock_.advance(2500ms);  // a wait of min(2^2, 300) = 4 s after the last failure
    EXPECT_EQ(locked_out_for(admit_incoming_sign_in(state_, 7)), 1u);
    EXPECT_EQ(window_size(state_), 0u);
    clock_.advance(1500ms);  // still 3 failures: the wait is over after 4 s
    EXPECT_TRUE(admit_incoming_sign_in(state_, 7));
    // Now 4 failures: 8 s to wait.
    clock_.advance(7s);
    EXPECT_EQ(locked_out_for(admit_incoming_sign_in(state_, 7)), 1u);
    // Another sender is not held back.
    EXPECT_TRUE(admit_incoming_sign_in(state_, 8));
}

TEST_F(IncomingSignInPolicy, FailureAnHourOldStartsTheCountAgain) {
    record_failures(7, 3);
    clock_.advance(3600s);
    EXPECT_TRUE(admit_incoming_sign_in(state_, 7));
    // The attempt counted as the first failure of a new run: a wait of 1 s.
    EXPECT_EQ(locked_out_for(admit_incoming_sign_in(state_, 7)), 1u);
}

TEST_F(IncomingSignInPolicy, SuccessClearsTheSendersBackoffEntirely) {
    record_failures(7, 5);
    clock_.advance(20s);
    const auto admitted = admit_incoming_sign_in(state_, 7);
    ASSERT_TRUE(admitted);
    settle_incoming_sign_in(state_, 7, *admitted);
    EXPECT_TRUE(lock_sender_backoff(state_)->check(7));
    EXPECT_TRUE(admit_incoming_sign_in(state_, 7));
}

TEST(IncomingOffer, SenderNameLosesControlCharactersAndIsCutTo64Characters) {
    struct Case {
        std::string offered;
        std::string kept;
    };
    const std::string long_name(100, 'a');
    const Case cases[] = {
        {"Office PC", "Office PC"},
        {long_name, std::string(64, 'a')},
        {"\t" + std::string(70, 'b') + "\n", std::string(64, 'b')},
        {"A\x7f"
         "B\xc2\x85"
         "C\xc2\x9f"
         "D\xc2\xa0",
         "ABCD\xc2\xa0"},  // U+007F to U+009F go, U+00A0 stays
        {std::string(63, 'c') + "\xc3\xa9\xc3\xa9", std::string(63, 'c') + "\xc3\xa9"},  // cut by characters
        // The controls that turn the direction of text (U+202A to U+202E, U+2066 to U+2069) go too.
        {"x\u202egpj.exe", "xgpj.exe"},
        {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069PC", "PC"},
        {"\u2029\u202f\u206a", "\u2029\u202f\u206a"},  // their neighbours stay
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_sender_name(c.offered), c.kept) << c.offered;
}

TEST(IncomingOffer, OneTo10000FilesMayBeOffered) {
    for (const std::size_t count : {1u, 10'000u}) EXPECT_TRUE(check_offered_file_count(count)) << count;
    for (const std::size_t count : {0u, 10'001u}) {
        const auto refused = check_offered_file_count(count);
        ASSERT_FALSE(refused) << count;
        EXPECT_EQ(refused.error().display(), "unexpected data from the other PC: bad number of files");
    }
}

TEST(IncomingOffer, UnusableReceiveFolderIsReported) {
    ScratchFolder folder;
    write_file(folder.path() / "file", std::vector<std::uint8_t>{1});
    const auto prepared = prepare_partial_folder(folder.path() / "file" / "inbox");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), "cannot use the receive folder: Not a directory (os error 20)");

    const auto made = prepare_partial_folder(folder.path() / "new" / "inbox");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, folder.path() / "new" / "inbox" / ".brivel-partial");
    EXPECT_TRUE(std::filesystem::is_directory(*made));
}

TEST(IncomingOffer, LinkedPartialFolderIsRefused) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder.path() / "inbox");
    std::filesystem::create_directories(folder.path() / "elsewhere");
    std::filesystem::create_directory_symlink(folder.path() / "elsewhere", folder.path() / "inbox" / ".brivel-partial");
    const auto prepared = prepare_partial_folder(folder.path() / "inbox");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), "cannot use the receive folder: .brivel-partial is a symbolic link");
}

TEST(IncomingOffer, PartialFilesOlderThanSevenDaysAreRemoved) {
    ScratchFolder folder;
    const auto now = std::chrono::system_clock::now();
    struct Entry {
        const char* name;
        std::chrono::system_clock::duration age;
        bool folder;
        bool kept;
    };
    const Entry entries[] = {
        {"seven-days-and-a-second", 604'801s, false, false},
        {"a-month", 24h * 30, false, false},
        {"exactly-seven-days", 604'800s, false, true},
        {"a-day", 24h, false, true},
        {"in-the-future", -1h, false, true},
        {"old-folder", 24h * 30, true, true},
    };
    for (const Entry& e : entries) {
        const auto path = folder.path() / e.name;
        if (e.folder) {
            std::filesystem::create_directory(path);
        } else {
            write_file(path, std::vector<std::uint8_t>{1, 2, 3});
        }
        const auto written = std::chrono::file_clock::from_sys(now - e.age);
        std::filesystem::last_write_time(path, written);
    }
    remove_old_partial_files(folder.path(), now);
    for (const Entry& e : entries) EXPECT_EQ(std::filesystem::exists(folder.path() / e.name), e.kept) << e.name;

    // A missing folder is no failure.
    remove_old_partial_files(folder.path() / "missing", now);
}

}  // namespace
}  // namespace brivel::app::receive_test
