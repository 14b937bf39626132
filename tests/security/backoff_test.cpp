/*
 * Tests the failure back-off. backoff_wait turns a failure count into a wait that doubles from one
 * second up to a 300-second cap. LoginBackoff and SenderBackoff hand out a guard from lock(), and
 * that guard's check, record_failure and clear act on the failure records. Time comes from an
 * async::ManualClock that the tests step by hand, so each boundary is hit exactly.
 */
#include "brivel/security/backoff.hpp"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace brivel::security {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the back-off, so it is constructed first and already exists when
// backoff is built on it.
class LoginBackoffTest : public ::testing::Test {
protected:
    // The whole seconds the next attempt must wait, or -1 when it may go ahead.
    long long refused_for() {
        auto held = backoff.lock();
        EXPECT_TRUE(held.has_value());
        auto allowed = held->check({});
        if (allowed) return -1;
        const auto* locked_out = allowed.error().get_if<SecurityError::LockedOut>();
        EXPECT_NE(locked_out, nullptr);
        // -2 marks a refusal that is not a lockout, so it cannot be mistaken for a wait or for -1.
        return locked_out == nullptr ? -2 : static_cast<long long>(locked_out->retry_after_secs);
    }
    void fail(int times = 1) {
        // Each failure locks through a temporary guard that is released at the end of the
        // statement, before the next iteration locks again.
        for (int i = 0; i < times; ++i) backoff.lock()->record_failure({});
    }

    async::ManualClock clock;
    LoginBackoff backoff{clock};
};

TEST(BackoffWait, DoublesFromOneSecondUpToFiveMinutes) {
    const std::vector<std::pair<std::uint32_t, long long>> table = {
        {1, 1}, {2, 2}, {3, 4}, {5, 16}, {9, 256}, {10, 300}, {12, 300}, {17, 300}, {4294967295u, 300}};
    for (auto [failures, wait] : table) EXPECT_EQ(backoff_wait(failures).count(), wait) << failures;
}

TEST_F(LoginBackoffTest, NothingRecordedAllowsAnAttempt) {
    EXPECT_EQ(refused_for(), -1);
}

TEST_F(LoginBackoffTest, WaitsGrowWithTheFailuresOfTheHour) {
    const std::vector<std::pair<int, long long>> table = {{1, 1}, {5, 16}, {12, 300}};
    for (auto [failures, wait] : table) {
        // Clearing first keeps each row's failures from adding to the previous row's.
        backoff.lock()->clear({});
        fail(failures);
        EXPECT_EQ(refused_for(), wait) << failures << " failures";
        // Advancing by exactly the wait lifts the refusal, so the lockout ends at the last
        // failure's time plus the wait.
        clock.advance(std::chrono::seconds(wait));
        EXPECT_EQ(refused_for(), -1) << failures << " failures";
    }
}

TEST_F(LoginBackoffTest, TheRefusalGivesTheRemainingWholeSecondsAndZeroInTheLastSecond) {
    fail(5);
    // Five failures mean a 16 s wait; 10.3 s in, 5.7 s remain, which are reported as 5, rounded
    // down.
    clock.advance(10s + 300ms);
    EXPECT_EQ(refused_for(), 5);
    auto held = backoff.lock();
    auto allowed = held->check({});
    ASSERT_FALSE(allowed.has_value());
    EXPECT_EQ(allowed.error().display(), "too many failed attempts; locked out for 5s");

    clock.advance(5s + 300ms);  // 0.4 s before the end of the 16 s wait
    // With 0.4 s left the attempt is still refused and reported as 0s, not allowed early.
    EXPECT_EQ(held->check({}).error().display(), "too many failed attempts; locked out for 0s");
    clock.advance(400ms);
    EXPECT_TRUE(held->check({}).has_value());
}

TEST_F(LoginBackoffTest, AnHourWithoutFailuresStartsTheCountAgain) {
    fail(12);
    clock.advance(3599s);
    EXPECT_EQ(refused_for(), -1);  // the 300 s wait is long over
    fail();                        // 3,599 whole seconds later: still the same run
    EXPECT_EQ(refused_for(), 300);

    // A full 3,600 s without a failure resets the count, so the next failure is the first again
    // and waits 1 s.
    clock.advance(3600s);
    EXPECT_EQ(refused_for(), -1);
    fail();
    EXPECT_EQ(refused_for(), 1);
}

TEST_F(LoginBackoffTest, AFailureJustInsideTheHourStillCounts) {
    fail();
    // 3,599.9 s is still under the hour, so this counts as the second failure and waits 2 s.
    clock.advance(3599s + 900ms);
    fail();
    EXPECT_EQ(refused_for(), 2);
}

TEST_F(LoginBackoffTest, ClearForgetsTheFailures) {
    fail(3);
    backoff.lock()->clear({});
    EXPECT_EQ(refused_for(), -1);
    fail();
    EXPECT_EQ(refused_for(), 1);
}

TEST(SenderBackoffTest, EachSenderHasItsOwnRecord) {
    async::ManualClock clock;
    SenderBackoff backoff(clock);
    auto held = backoff.lock();
    // Two failures refuse this sender while another sender, with no record, is allowed; clear
    // touches only the sender it is given.
    held->record_failure(111111111);
    held->record_failure(111111111);
    EXPECT_FALSE(held->check(111111111).has_value());
    EXPECT_TRUE(held->check(222222222).has_value());
    held->clear(111111111);
    EXPECT_TRUE(held->check(111111111).has_value());
}

TEST(FailureCount, StaysAtTheMaximum) {
    async::ManualClock clock;
    FailureRecord record{clock.now(), std::numeric_limits<std::uint32_t>::max()};
    // Counting past the largest 32-bit value leaves it there instead of wrapping, and the wait
    // stays at the 300 s cap.
    count_failure(record, clock.now());
    EXPECT_EQ(record.failures, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(check_failure_record(record, clock.now()).error().display(),
              "too many failed attempts; locked out for 300s");
}

TEST(BackoffLock, AHolderThatEndedAbnormallyBreaksIt) {
    LoginBackoff backoff;
    try {
        auto held = backoff.lock();
        held->record_failure({});
        // The guard is destroyed while the exception unwinds, so the next lock() returns an error
        // instead of a guard.
        throw std::runtime_error("failed while holding the back-off");
    } catch (const std::runtime_error&) {
    }
    auto held = backoff.lock();
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().display(), "backoff mutex poisoned");
}

struct LockoutTextCase {
    std::string_view text;
    bool lockout;
};

TEST(LockoutText, IsRecognisedOnlyAtTheStartAndInLowerCase) {
    // The text must start with the exact lower-case phrase "too many failed attempts"; what
    // follows does not matter, while a shorter, capitalised or later phrase is not a lockout.
    const std::vector<LockoutTextCase> table = {
        {"too many failed attempts; locked out for 299s", true},
        {"too many failed attempts; locked out for 0s", true},
        {"too many failed attempts", true},
        {"too many failed attempts, and more", true},
        {"too many failed attempt", false},
        {"Too many failed attempts; locked out for 5s", false},
        {"refused: too many failed attempts", false},
        {"", false},
        {"wrong password", false},
    };
    for (const auto& c : table) EXPECT_EQ(is_lockout_text(c.text), c.lockout) << c.text;
}

}  // namespace
}  // namespace brivel::security
