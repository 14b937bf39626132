#include "brivel/transfer/safe_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brivel::transfer {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

struct CleaningCase {
    std::string offered;
    std::string cleaned;
};

class SafePathPart : public ::testing::TestWithParam<CleaningCase> {};

TEST_P(SafePathPart, CleansThePart) {
    EXPECT_EQ(safe_path_part(GetParam().offered), GetParam().cleaned);
}

INSTANTIATE_TEST_SUITE_P(
    ReplacedCharacters, SafePathPart,
    ::testing::Values(CleaningCase{"a<b>.txt", "a_b_.txt"}, CleaningCase{"a\tb", "a_b"},
                      CleaningCase{"a\u0085b", "a_b"}, CleaningCase{"C:x.txt", "C_x.txt"},
                      CleaningCase{"q\"u|e?s*t", "q_u_e_s_t"}, CleaningCase{"del\x7f", "del_"},
                      CleaningCase{"nul\x01"
                                   "byte",
                                   "nul_byte"},
                      CleaningCase{"c1\u009f", "c1_"}, CleaningCase{"keep\u00a0space", "keep\u00a0space"},
                      CleaningCase{"bad\xff\xfe", "bad\uFFFD\uFFFD"}, CleaningCase{"\xc0\xaf", "\uFFFD\uFFFD"},
                      // The controls that turn the direction of text: "x" U+202E "gpj.exe"
                      // would show as "xexe.jpg".
                      CleaningCase{"x\u202egpj.exe", "x_gpj.exe"},
                      CleaningCase{"\u202a\u202b\u202c\u202d.\u2066\u2067\u2068\u2069", "____.____"},
                      CleaningCase{"a\u2029\u202f\u2065\u206ab", "a\u2029\u202f\u2065\u206ab"}));

INSTANTIATE_TEST_SUITE_P(Trimming, SafePathPart,
                         ::testing::Values(CleaningCase{"report. . ", "report"},
                                           CleaningCase{"  notes.txt", "notes.txt"}, CleaningCase{"...", "file"},
                                           CleaningCase{" . ", "file"}, CleaningCase{"", "file"},
                                           CleaningCase{"\tx ", "_x"}, CleaningCase{".hidden", ".hidden"}));

INSTANTIATE_TEST_SUITE_P(ReservedNames, SafePathPart,
                         ::testing::Values(CleaningCase{"aux", "_aux"}, CleaningCase{"Aux.tar.gz", "_Aux.tar.gz"},
                                           CleaningCase{"com7.log", "_com7.log"}, CleaningCase{"LPT0", "_LPT0"},
                                           CleaningCase{"CON .txt", "_CON .txt"}, CleaningCase{"conin$", "_conin$"},
                                           CleaningCase{"CONOUT$.x", "_CONOUT$.x"}, CleaningCase{"nul.", "_nul"},
                                           CleaningCase{"PRN\u3000.txt", "_PRN\u3000.txt"},
                                           CleaningCase{"COM10", "COM10"}, CleaningCase{"console", "console"},
                                           CleaningCase{"auxiliary.txt", "auxiliary.txt"},
                                           CleaningCase{"COM\u00b9", "COM\u00b9"}, CleaningCase{"xCON", "xCON"}));

INSTANTIATE_TEST_SUITE_P(
    Shortening, SafePathPart,
    ::testing::Values(
        // 130 characters ending in ".txt": the first 116 of the stem and the extension.
        CleaningCase{repeat("a", 126) + ".txt", repeat("a", 116) + ".txt"},
        // 130 characters whose last dot is followed by 20 bytes: the first 120 characters.
        CleaningCase{repeat("a", 109) + "." + repeat("b", 20), repeat("a", 109) + "." + repeat("b", 10)},
        // An extension of exactly 16 bytes survives, one of 17 does not.
        CleaningCase{repeat("a", 120) + "." + repeat("b", 15), repeat("a", 104) + "." + repeat("b", 15)},
        CleaningCase{repeat("a", 120) + "." + repeat("b", 16), repeat("a", 120)},
        // Characters are counted and cut whole: 130 two-byte characters keep 120 of them.
        CleaningCase{repeat("\u00e9", 130), repeat("\u00e9", 120)},
        CleaningCase{repeat("\u00e9", 126) + ".txt", repeat("\u00e9", 116) + ".txt"},
        // The extension's limit is in bytes: 7 two-byte characters and the dot are 15 bytes, 8 characters.
        CleaningCase{repeat("a", 120) + "." + repeat("\u00e9", 7), repeat("a", 112) + "." + repeat("\u00e9", 7)},
        // The shortened text is not trimmed again.
        CleaningCase{repeat("a", 119) + " " + repeat("b", 10), repeat("a", 119) + " "},
        // Exactly 120 characters stay as they are.
        CleaningCase{repeat("a", 120), repeat("a", 120)}));

// "漢" and "€" are 3 bytes in UTF-8, "😀" is 4. A part may have 249 bytes, so that even its numbered variant
// "... (999)" stays within the file system's 255 bytes.
INSTANTIATE_TEST_SUITE_P(ShorteningToTheFileSystemsLimit, SafePathPart,
                         ::testing::Values(
                             // 83 characters + ".txt" (253 bytes) and 100 characters + ".txt": the extension is kept.
                             CleaningCase{repeat("漢", 83) + ".txt", repeat("漢", 81) + ".txt"},
                             CleaningCase{repeat("漢", 100) + ".txt", repeat("漢", 81) + ".txt"},
                             // 249 bytes stay; 252 are cut on a character boundary, never inside one.
                             CleaningCase{repeat("漢", 83), repeat("漢", 83)},
                             CleaningCase{repeat("漢", 84), repeat("漢", 83)},
                             CleaningCase{"a" + repeat("漢", 83), "a" + repeat("漢", 82)},
                             CleaningCase{repeat("\U0001F600", 121), repeat("\U0001F600", 62)},
                             // More than 120 characters and more than 249 bytes: both limits hold.
                             CleaningCase{repeat("€", 130) + ".pdf", repeat("€", 81) + ".pdf"},
                             // An extension of more than 16 bytes is cut with the rest.
                             CleaningCase{"x." + repeat("漢", 100), "x." + repeat("漢", 82)},
                             // The prefix of a reserved name counts too.
                             CleaningCase{"CON." + repeat("漢", 81) + "ab", "_CON." + repeat("漢", 81) + "a"}));

TEST(ShownOfferedName, ReplacesTheDirectionControlsAndNothingElse) {
    const CleaningCase cases[] = {
        {"x\u202egpj.exe", "x_gpj.exe"},      {"docs/\u2066a\u2069\u202a.txt", "docs/_a__.txt"},
        {"a<b>\x01/..\\c", "a<b>\x01/..\\c"}, {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
        {"bad\xff\xe2\x80\xae", "bad\xff_"},  {"cut\xe2\x80", "cut\xe2\x80"},
    };
    for (const CleaningCase& c : cases) EXPECT_EQ(shown_offered_name(c.offered), c.cleaned) << c.offered;
}

TEST(SafePathPartBytes, NoCleanedPartIsLongerThanTheLimit) {
    for (const std::string piece : {"a", "\u00e9", "漢", "\U0001F600"}) {
        for (std::size_t count = 1; count <= 300; ++count) {
            const std::string cleaned = safe_path_part(repeat(piece, count) + ".txt");
            EXPECT_LE(cleaned.size(), max_part_bytes) << piece << " x " << count;
        }
    }
}

}  // namespace
}  // namespace brivel::transfer
