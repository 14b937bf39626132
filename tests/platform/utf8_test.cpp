/*
 * Tests the UTF-8 helpers: a step decoder that gives a code point or nothing together with the
 * bytes consumed, a strict decode that advances a position, a validity check and white-space
 * trimming. A local helper builds lossy reading from the step decoder, so one table checks strict
 * and lossy results together.
 */
#include "brivel/platform/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

// The characters of `bytes` read lossily, one U+FFFD for each maximal invalid sequence.
std::u32string read_lossily(std::string_view bytes) {
    std::u32string text;
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        text.push_back(step.value.value_or(U'\uFFFD'));
        // The step's length, not one byte, is removed, so an invalid subpart several bytes long
        // still gives a single replacement.
        bytes.remove_prefix(step.length);
    }
    return text;
}

TEST(Utf8, OneDecoderReadsStrictlyAndLossily) {
    struct Case {
        std::string_view bytes;
        bool valid;
        std::u32string lossy;
    };
    const Case cases[] = {
        {"abc", true, U"abc"},
        {"\xC3\xA9", true, U"\u00E9"},
        {"\xE2\x82\xAC", true, U"\u20AC"},
        {"\xF0\x9F\x98\x80", true, U"\U0001F600"},
        {"\xEF\xBF\xBD", true, U"\uFFFD"},
        {"\xC0\xAF", false, U"\uFFFD\uFFFD"},                      // overlong two-byte form
        {"\xE0\x80\xAF", false, U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", false, U"\uFFFD"},                            // cut short: one maximal subpart
        {"\xE2\x82x", false, U"\uFFFDx"},
        {"a\xF0\x9F\x98", false, U"a\uFFFD"},
        {"\xFF", false, U"\uFFFD"},
        {"\x80", false, U"\uFFFD"},
    };
    for (const Case& c : cases) {
        const std::string shown(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << shown;
        EXPECT_EQ(read_lossily(c.bytes), c.lossy) << shown;
    }
}

TEST(Utf8, AStrictDecodeLeavesThePositionAtAnInvalidCharacter) {
    const std::string_view bytes = "\xC3\xA9\xE2\x82";
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(bytes, pos), U'\u00E9');
    EXPECT_EQ(pos, 2u);
    // A failed strict decode leaves pos where it was, so the caller can see where the bad
    // character starts. At the end of the input it returns nullopt as well.
    EXPECT_EQ(decode_utf8(bytes, pos), std::nullopt);
    EXPECT_EQ(pos, 2u);
    pos = bytes.size();
    EXPECT_EQ(decode_utf8(bytes, pos), std::nullopt);
}

TEST(Utf8, TrimmingKeepsInvalidBytesAsText) {
    EXPECT_EQ(trim_white_space("\u3000 a b\t\n"), "a b");
    // Invalid bytes are kept rather than dropped or replaced. The ideographic space and the
    // no-break space count as white space.
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_white_space(" \u00A0 "), "");
}

}  // namespace
}  // namespace brivel::platform
