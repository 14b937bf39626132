#include "brivel/security/pin.hpp"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::security {
namespace {

TEST(NormalizePin, DropsWhiteSpaceAndHyphensOnly) {
    struct Case {
        std::string typed;
        std::optional<std::string> expected;
    } cases[] = {
        {" 1234-5678 ", "12345678"},
        {"1234 5678 9012", "123456789012"},
        {"1234567", std::nullopt},
        {"1234567890123", std::nullopt},
        {"1234\u00A05678", "12345678"},
        {"1234\u20105678", std::nullopt},  // hyphen U+2010 is not '-'
        {"+12345678", std::nullopt},
        {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18", std::nullopt},  // full-width digits
        {"00001234", "00001234"},
        {"\t1\n2\v3\f4\r5\u00856\u16807\u20008\u200A9\u20280\u20291\u202F2\u205F\u3000", "123456789012"},
        {"1234\u200B5678", std::nullopt},  // zero-width space is not white space
        {"----12345678----", "12345678"},
        {"", std::nullopt},
        {"1234567a", std::nullopt},
        {"1234\xFF"
         "5678",
         std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_pin(c.typed), c.expected) << c.typed;
    }
}

TEST(NormalizePin, LeadingZerosAreKeptAndSignificant) {
    EXPECT_EQ(normalize_pin("0012 3456"), "00123456");
    EXPECT_NE(normalize_pin("00123456"), normalize_pin("123456"));
    EXPECT_EQ(normalize_pin("123456"), std::nullopt);
}

// A random source that hands out the given 32-bit numbers as 4 little-endian bytes each.
class ScriptedRandom {
public:
    explicit ScriptedRandom(const std::vector<std::uint32_t>& values) : values_(values.begin(), values.end()) {}

    RandomBytes source() {
        return [this](std::span<std::uint8_t> buffer) {
            EXPECT_EQ(buffer.size(), 4u);
            EXPECT_FALSE(values_.empty()) << "more draws than scripted";
            std::uint32_t x = values_.empty() ? 0 : values_.front();
            if (!values_.empty()) values_.pop_front();
            for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(x >> (8 * i));
            ++draws_;
        };
    }
    int draws() const { return draws_; }

private:
    std::deque<std::uint32_t> values_;
    int draws_ = 0;
};

TEST(GeneratePin, RejectsDrawsAboveTheBoundaryAndTakesTheHighHalf) {
    struct Case {
        std::vector<std::uint32_t> draws;
        std::string expected;
        int used;
    } cases[] = {
        {{0}, "00000000", 1},
        {{31}, "00000000", 1},                      // low half 3,100,000,000: kept
        {{32, 31}, "00000000", 2},                  // low half 3,200,000,000 = 0xBEBC2000: one above the limit
        {{1503743}, "00035011", 1},                 // low half 0xBEBC1F00, the largest that is kept
        {{43}, "00000001", 1},                      // read little-endian: 43, not 0x2B000000
        {{0xFFFFFFFF, 0xFFFFFFF5}, "99999999", 2},  // the largest x is discarded; the largest kept gives 99999999
        {{32, 0xFFFFFFFF, 32, 1503743}, "00035011", 4},
    };
    for (const auto& c : cases) {
        ScriptedRandom random(c.draws);
        EXPECT_EQ(generate_pin(random.source()), c.expected);
        EXPECT_EQ(random.draws(), c.used) << c.expected;
    }
}

TEST(GeneratePin, AlwaysEightAsciiDigitsIncludingLeadingZeros) {
    bool saw_leading_zero = false;
    for (int i = 0; i < 1000; ++i) {
        auto pin = generate_pin();
        ASSERT_EQ(pin.size(), 8u);
        for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
        EXPECT_EQ(normalize_pin(pin), pin);
        saw_leading_zero = saw_leading_zero || pin[0] == '0';
    }
    // One PIN in ten starts with a zero; a thousand without one would mean the padding is lost.
    EXPECT_TRUE(saw_leading_zero);
}

}  // namespace
}  // namespace brivel::security
