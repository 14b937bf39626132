/*
 * Tests plan_incoming_offer, which turns each file a sender offers into an IncomingFilePlan. A
 * plan holds a cleaned relative path, the name exactly as offered, a partial path in the partial
 * folder and a resume offset. Unsafe paths and files over max_file_size are refused as protocol
 * errors. The partial name is hashed from the sender, the digest and the name, so a later offer of
 * the same file reuses it, and the length already written sets the offset. Planning stops at the
 * first refused file.
 */
#include "brivel/transfer/incoming_plan.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/transfer/transfer_limits.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

using test::ScratchFolder;
using test::write_file;

constexpr std::uint64_t sender = 123'456'789;

// The digest is one byte repeated, so tests can vary it through digest_byte; the size defaults to
// 10.
transport::OfferedFile offered(std::string name, std::uint64_t size = 10, std::uint8_t digest_byte = 7) {
    transport::OfferedFile file{.name = std::move(name), .size = size};
    file.sha256.fill(digest_byte);
    return file;
}

class IncomingPlan : public ::testing::Test {
protected:
    // Each call is a separate offer of one file, so no "-N" suffix is added for repeats across
    // calls.
    [[nodiscard]] std::expected<IncomingFilePlan, TransferError> plan_one(const transport::OfferedFile& file,
                                                                          std::uint64_t from = sender) {
        auto plans = plan_incoming_offer(from, std::span(&file, 1), partial_folder);
        if (!plans) return std::unexpected(plans.error());
        return plans->front();
    }

    ScratchFolder folder;
    std::filesystem::path partial_folder = folder / ".brivel-partial";

    void SetUp() override { std::filesystem::create_directories(partial_folder); }
};

// "../big.bin" would be refused as unsafe, but the error is "file too large", so the size is
// checked before the name.
TEST_F(IncomingPlan, AcceptsThirtyTwoGibibytesAndRefusesOneByteMoreWhateverTheName) {
    ASSERT_TRUE(plan_one(offered("big.bin", max_file_size)));
    auto refused = plan_one(offered("../big.bin", max_file_size + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransferError::Protocol{file_too_large_text});
    EXPECT_EQ(refused.error().display(), "unexpected data from the other PC: file too large");
}

TEST_F(IncomingPlan, BothSeparatorsGiveTheSameDestination) {
    EXPECT_EQ(plan_one(offered("docs/a.txt"))->relative_path, std::filesystem::path("docs") / "a.txt");
    EXPECT_EQ(plan_one(offered("docs\\a.txt"))->relative_path, std::filesystem::path("docs") / "a.txt");
}

class RefusedName : public IncomingPlan, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedName, IsAnUnsafeFilePath) {
    auto refused = plan_one(offered(GetParam()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "unexpected data from the other PC: unsafe file path");
}

// Builds a name with `count` parts, for example parts(3) = "p/p/p"; 24 parts are accepted and 25
// are refused.
std::string parts(std::size_t count) {
    std::string name = "p";
    for (std::size_t i = 1; i < count; ++i) name += "/p";
    return name;
}

// "a//b.txt" and "a/" hold empty parts. The last four names are spellings of the partial folder's
// name that differ in case, separator, trailing dot and space, or leading spaces.
INSTANTIATE_TEST_SUITE_P(Examples, RefusedName,
                         ::testing::Values("/a.txt", "a//b.txt", "a/", "./a", "a/../b", "", ".", "..", "a\\..\\b",
                                           "\\a.txt", "a\\", parts(25), ".brivel-partial", ".BRIVEL-Partial/x",
                                           ".brivel-partial\\x", ".brivel-partial. /x", "  .brivel-partial"));

TEST_F(IncomingPlan, TwentyFourPartsAreAccepted) {
    auto plan = plan_one(offered(parts(24)));
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::distance(plan->relative_path.begin(), plan->relative_path.end()), 24);
}

// Only a first part with the partial folder's name is refused; deeper down it is an ordinary
// folder name.
TEST_F(IncomingPlan, PartialFolderNameIsAcceptedAsALaterPart) {
    EXPECT_EQ(plan_one(offered("x/.brivel-partial"))->relative_path, std::filesystem::path("x") / ".brivel-partial");
}

// Device names get a leading "_", as "CON" becomes "_CON". "<", ">" and ":" become "_", trailing
// dots and spaces are dropped, and a part made only of dots and spaces becomes "file". plan->name
// keeps the original text.
TEST_F(IncomingPlan, CleansEveryPartAndKeepsTheOfferedName) {
    auto plan = plan_one(offered("CON/a<b>.txt/report. . "));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->relative_path, std::filesystem::path("_CON") / "a_b_.txt" / "report");
    EXPECT_EQ(plan->name, "CON/a<b>.txt/report. . ");
    EXPECT_EQ(plan_one(offered("C:x.txt"))->relative_path, "C_x.txt");
    EXPECT_EQ(plan_one(offered("... / . "))->relative_path, std::filesystem::path("file") / "file");
}

// The partial file's name from an independent computation: SHA-256 over the sender's ID (8 bytes, big-endian),
// the digest and the name, first 16 bytes in hexadecimal.
std::string expected_partial_stem(std::uint64_t from, const transport::OfferedFile& file) {
    std::vector<std::uint8_t> input;
    // Shifts 56, 48, …, 0 emit the most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(from >> shift));
    input.insert(input.end(), file.sha256.begin(), file.sha256.end());
    input.insert(input.end(), file.name.begin(), file.name.end());
    const Sha256Digest digest = sha256_of(input);
    // 16 bytes give 32 hex characters, which is checked below.
    return to_hex(std::span(digest).first(16));
}

// Within one offer, the second and third copies of the same file get "-1" and "-2"; the other file
// between them does not affect the count.
TEST_F(IncomingPlan, PartialNamesComeFromSenderDigestAndNameWithNumbersForRepeats) {
    const auto file = offered("docs/a.txt");
    const std::vector<transport::OfferedFile> offer = {file, offered("other.txt"), file, file};
    auto plans = plan_incoming_offer(sender, offer, partial_folder);
    ASSERT_TRUE(plans);
    const std::string stem = expected_partial_stem(sender, file);
    ASSERT_EQ(stem.size(), 32u);
    EXPECT_EQ((*plans)[0].partial_path, partial_folder / stem);
    EXPECT_EQ((*plans)[1].partial_path, partial_folder / expected_partial_stem(sender, offer[1]));
    EXPECT_EQ((*plans)[2].partial_path, partial_folder / (stem + "-1"));
    EXPECT_EQ((*plans)[3].partial_path, partial_folder / (stem + "-2"));
}

// Changing the sender or a single digest bit gives a different partial file, so a file is only
// resumed from bytes the same sender sent for the same digest and name.
TEST_F(IncomingPlan, LaterOfferOfTheSameSenderReusesThePartialFileAnotherSenderDoesNot) {
    const auto file = offered("a.txt");
    const auto first = plan_one(file);
    EXPECT_EQ(plan_one(file)->partial_path, first->partial_path);
    EXPECT_NE(plan_one(file, sender + 1)->partial_path, first->partial_path);
    auto other_digest = file;
    other_digest.sha256[0] ^= 1;
    EXPECT_NE(plan_one(other_digest)->partial_path, first->partial_path);
}

struct OffsetCase {
    // Also read by the test: `offset` is the plan's expected offset, and partial_remains says
    // whether the partial file exists after planning.
    std::optional<std::size_t> partial_length;  // nothing: no partial file
    std::uint64_t size;
    std::uint64_t offset;
    bool partial_remains;
};

class ResumeOffset : public IncomingPlan, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(ResumeOffset, ComesFromThePartialFilesLength) {
    const auto file = offered("a.txt", GetParam().size);
    const auto partial = partial_folder / expected_partial_stem(sender, file);
    if (GetParam().partial_length) write_file(partial, std::string(*GetParam().partial_length, 'x'));
    auto plan = plan_one(file);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->offset, GetParam().offset);
    EXPECT_EQ(std::filesystem::exists(partial), GetParam().partial_remains);
}

// With no partial file, none is created. Lengths 0, 4 and 10 of 10 resume from that length. A
// partial file of 11 bytes for a 10-byte file, or 1 byte for an empty file, is deleted and the
// transfer starts at 0.
INSTANTIATE_TEST_SUITE_P(OffsetsAgainstSizes, ResumeOffset,
                         ::testing::Values(OffsetCase{std::nullopt, 10, 0, false}, OffsetCase{0, 10, 0, true},
                                           OffsetCase{4, 10, 4, true}, OffsetCase{10, 10, 10, true},
                                           OffsetCase{11, 10, 0, false}, OffsetCase{1, 0, 0, false}));

TEST_F(IncomingPlan, AnOverlongPartialThatCanNeitherBeDeletedNorEmptiedRefusesTheOffer) {
    const auto file = offered("a.txt", 1);
    // A folder in the partial file's place is longer than one byte, cannot be unlinked and cannot be truncated.
    std::filesystem::create_directories(partial_folder / expected_partial_stem(sender, file) / "inner");
    auto refused = plan_one(file);
    ASSERT_FALSE(refused);
    // This refusal is a File error, unlike the Protocol errors for names and sizes.
    ASSERT_TRUE(refused.error().is<TransferError::File>());
    EXPECT_TRUE(refused.error().display().starts_with("cannot empty the old partial file of a.txt: "))
        << refused.error().display();
}

// earlier.txt is planned and its too-long partial file deleted before "../x" stops planning, so
// later.txt is never reached and its partial file stays.
TEST_F(IncomingPlan, PlanningStopsAtTheFirstRefusedFile) {
    const auto earlier = offered("earlier.txt", 2);
    const auto later = offered("later.txt", 2);
    write_file(partial_folder / expected_partial_stem(sender, earlier), "too long");
    write_file(partial_folder / expected_partial_stem(sender, later), "too long");
    const std::vector<transport::OfferedFile> offer = {earlier, offered("../x"), later};
    auto refused = plan_incoming_offer(sender, offer, partial_folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransferError::Protocol{unsafe_file_path_text});
    EXPECT_FALSE(std::filesystem::exists(partial_folder / expected_partial_stem(sender, earlier)));
    EXPECT_TRUE(std::filesystem::exists(partial_folder / expected_partial_stem(sender, later)));
}

}  // namespace
}  // namespace brivel::transfer
