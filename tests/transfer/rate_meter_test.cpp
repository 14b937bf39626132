#include "brivel/transfer/rate_meter.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace brivel::transfer {
namespace {

using namespace std::chrono_literals;

const RateMeter::Clock::time_point t0{};

TEST(RateMeter, WritesOnlyEvery300MillisecondsBeforeTheTotal) {
    RateMeter meter;
    meter.start(0, t0);
    EXPECT_EQ(meter.update(100, 1000, t0 + 299ms), std::nullopt);
    EXPECT_EQ(meter.bytes_per_second(), 0u);
    EXPECT_EQ(meter.update(600, 1000, t0 + 300ms), 2000u);
}

TEST(RateMeter, UpdateAtTheTotalIsAlwaysWritten) {
    RateMeter meter;
    meter.start(0, t0);
    ASSERT_TRUE(meter.update(400, 1000, t0 + 400ms));
    // 600 more bytes within 1 ms of the last update: the time counts as 1 ms.
    EXPECT_EQ(meter.update(1000, 1000, t0 + 400ms), (600'000u + 1000u) / 2);
    EXPECT_TRUE(meter.update(1000, 1000, t0 + 400ms));
}

TEST(RateMeter, SpeedIsTheMeanOfTheNewRateAndTheLastSpeed) {
    RateMeter meter;
    meter.start(0, t0);
    EXPECT_EQ(meter.update(1000, 10'000, t0 + 500ms), 2000u);
    EXPECT_EQ(meter.update(3000, 10'000, t0 + 1000ms), 3000u);  // (4000 + 2000) / 2
    EXPECT_EQ(meter.update(3000, 10'000, t0 + 2000ms), 1500u);  // (0 + 3000) / 2
    EXPECT_EQ(meter.update(2000, 10'000, t0 + 3000ms), 750u);   // a count that went back counts 0
    EXPECT_EQ(meter.update(2001, 10'000, t0 + 4000ms), 375u);   // (1 + 750) / 2, rounded down
}

TEST(RateMeter, MeterThatWasNotStartedStartsAtItsFirstCount) {
    RateMeter meter;
    EXPECT_FALSE(meter.started());
    // Bytes already held before the first report do not count as speed.
    EXPECT_EQ(meter.update(5000, 10'000, t0), std::nullopt);
    EXPECT_TRUE(meter.started());
    EXPECT_EQ(meter.update(6000, 10'000, t0 + 1s), 1000u);
}

TEST(RateMeter, RatesSaturateAndAveragesDoNotOverflow) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    RateMeter meter;
    meter.start(0, t0);
    EXPECT_EQ(meter.update(max, max, t0), max);

    meter.start(0, t0);
    EXPECT_EQ(meter.update(max / 2, max, t0 + 1s), std::uint64_t{1} << 63);
    // The new rate saturates; its mean with the last speed is taken without overflowing.
    EXPECT_EQ(meter.update(max, max, t0 + 1s), (std::uint64_t{3} << 62) - 1);
}

}  // namespace
}  // namespace brivel::transfer
