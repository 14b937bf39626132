/*
 * Tests finish_received_file, the last step of a receive. IncomingOfferPlanner makes a plan that
 * names a partial file, open_partial_and_hash_prefix opens that file and hashes the bytes kept
 * before the plan's offset, and write_chunk appends the arriving data. finish_received_file then
 * checks the whole file against the announced SHA-256 and moves it under the plan's relative path
 * in the receive folder. The fixture keeps one planner per offer, and new_offer replaces it. The
 * tests cover free-name numbering, the 999-number limit, damaged and resumed files, a partial file
 * held by two receives, and each failure, checking which files remain afterwards.
 */
#include "brivel/transfer/finish_received_file.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

using test::bytes_of;
using test::read_file;
using test::write_file;

class FinishReceivedFile : public ::testing::Test {
protected:
    // The partial folder lies inside the scratch receive folder and has to exist before any plan
    // opens a partial file in it.
    void SetUp() override { std::filesystem::create_directories(partial_folder); }

    // Plans `name` with `content` as its announced data.
    IncomingFilePlan plan_for(const std::string& name, std::string_view content) {
        // Size and digest are taken from `content`, so a receive that writes exactly these bytes
        // passes the final check; passing other arriving bytes produces a damaged file on purpose.
        transport::OfferedFile file{.name = name, .size = content.size(), .sha256 = sha256_of(bytes_of(content))};
        auto plan = planner.plan_incoming_file(file);
        // EXPECT_TRUE is used here because ASSERT_* macros only compile in functions returning
        // void.
        EXPECT_TRUE(plan);
        return *plan;
    }

    // Receives `arriving` into the plan's partial file and finishes it.
    std::expected<std::filesystem::path, std::string> receive(const IncomingFilePlan& plan, std::string_view arriving) {
        // Opening hashes what the partial file already holds up to plan.offset, so `arriving` only
        // has to carry the bytes after the offset.
        ReceivingFile file = open_partial_and_hash_prefix(plan);
        file.write_chunk(bytes_of(arriving));
        // The ReceivingFile is moved in, so finishing consumes it and the caller cannot write to
        // it afterwards.
        return finish_received_file(std::move(file), receive_folder.path(), plan);
    }

    // The next plans belong to a new offer.
    void new_offer() { planner = IncomingOfferPlanner{42, partial_folder}; }

    // Plans and receives in one step, with the arriving bytes equal to the announced content: the
    // path of a whole, undamaged receive.
    std::expected<std::filesystem::path, std::string> receive(const std::string& name, std::string_view content) {
        return receive(plan_for(name, content), content);
    }

    test::ScratchFolder receive_folder;
    // Members are initialised in declaration order, and each of these three uses the one declared
    // before it, so their order matters.
    std::filesystem::path partial_folder = receive_folder / ".brivel-partial";
    // Passes 42 as its first argument, the same value the other tests pass as the sender to
    // plan_incoming_offer; all plans made by one planner belong to one offer.
    IncomingOfferPlanner planner{42, partial_folder};
};

// A fresh name is saved exactly as given, docs and docs/sub are created on the way, and the
// partial file is moved out rather than copied.
TEST_F(FinishReceivedFile, SavesUnderTheRelativePathCreatingItsFolders) {
    auto saved = receive("docs/sub/a.txt", "hello");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, receive_folder / "docs/sub/a.txt");
    EXPECT_EQ(read_file(*saved), "hello");
    EXPECT_TRUE(std::filesystem::is_empty(partial_folder));
}

// `name` is already taken in the receive folder; the two other fields are the names the next two
// receives are expected to get.
struct FreeNameCase {
    std::string name;
    std::string first_free;
    std::string second_free;
};

class FreeName : public FinishReceivedFile, public ::testing::WithParamInterface<FreeNameCase> {};

// The first receive takes the first free number and the second receive sees that number as taken
// too, so the numbers count up; the file that was already there is never overwritten.
TEST_P(FreeName, NumbersATakenNameBeforeItsExtension) {
    write_file(receive_folder / GetParam().name, "old");
    auto first = receive(GetParam().name, "new 1");
    auto second = receive(GetParam().name, "new 2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, receive_folder / GetParam().first_free);
    EXPECT_EQ(*second, receive_folder / GetParam().second_free);
    EXPECT_EQ(read_file(receive_folder / GetParam().name), "old");
    EXPECT_EQ(read_file(*first), "new 1");
    EXPECT_EQ(read_file(*second), "new 2");
}

// " (n)" goes before the last extension only ("archive.tar.gz" becomes "archive.tar (1).gz"). A
// name whose only dot is its first character, like ".profile", gets the number at its end, and a
// name inside a folder is numbered within that folder.
INSTANTIATE_TEST_SUITE_P(Examples, FreeName,
                         ::testing::Values(FreeNameCase{"report.pdf", "report (1).pdf", "report (2).pdf"},
                                           FreeNameCase{".profile", ".profile (1)", ".profile (2)"},
                                           FreeNameCase{"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"},
                                           FreeNameCase{"README", "README (1)", "README (2)"},
                                           FreeNameCase{"docs/a.txt", "docs/a (1).txt", "docs/a (2).txt"}));

// A folder with the wanted name counts as taken, just as a file does.
TEST_F(FinishReceivedFile, ATakenNameMayBeAFolder) {
    std::filesystem::create_directories(receive_folder / "data");
    auto saved = receive("data", "bytes");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, receive_folder / "data (1)");
}

// With report.pdf and (1) to (998) taken, (999) is the last free number; once it is also used, the
// next receive is refused and its received bytes stay in the partial file.
TEST_F(FinishReceivedFile, GivesUpAfterNineHundredNinetyNineNumbersAndKeepsThePartialFile) {
    write_file(receive_folder / "report.pdf", "old");
    for (int n = 1; n <= 998; ++n) write_file(receive_folder / fmt::format("report ({}).pdf", n), "old");
    const auto last = receive("report.pdf", "fits");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, receive_folder / "report (999).pdf");

    // The different content gives a different digest and so a separate partial file, which the
    // test reads afterwards.
    const auto plan = plan_for("report.pdf", "no room");
    auto refused = receive(plan, "no room");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot save: too many files with this name");
    EXPECT_EQ(read_file(plan.partial_path), "no room");
    EXPECT_FALSE(std::filesystem::exists(receive_folder / "report (1000).pdf"));
}

// Linux takes names of up to 255 bytes; long multi-byte names are cut so that even "(999)" fits.
TEST_F(FinishReceivedFile, LongMultiByteNamesAreSavedUnderEveryNumberedName) {
    // Builds a string of `count` copies of `piece`; its byte length is the piece's UTF-8 length
    // times count.
    const auto repeat = [](std::string_view piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += piece;
        return text;
    };
    // In UTF-8 the three names are 83*3+4 = 253 bytes, 100*3+4 = 304 bytes and 121*4 = 484 bytes.
    // The first fits alone but not with " (999)" added, and the other two are too long even alone.
    for (const std::string& name : {repeat("漢", 83) + ".txt", repeat("漢", 100) + ".txt", repeat("\U0001F600", 121)}) {
        // Labels any failure with the name's byte length, because the names themselves are long
        // and hard to read.
        SCOPED_TRACE(name.size());
        auto first = receive(name, "first");
        ASSERT_TRUE(first) << first.error();
        auto second = receive(name, "second");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(read_file(*second), "second");
        EXPECT_TRUE(second->filename().string().ends_with(first->extension() == ".txt" ? " (1).txt" : " (1)"))
            << *second;

        // The numbered names are built from the first saved name. The exact match checked below
        // shows that the stem chosen for the first save is reused unchanged up to (999).
        const auto stem = first->stem().string();
        const auto extension = first->extension().string();
        // Fills (2) to (998) so that (999) is the only free number left for the next receive.
        for (int n = 2; n <= 998; ++n) {
            write_file(first->parent_path() / fmt::format("{} ({}){}", stem, n, extension), "");
        }
        auto last = receive(name, "last");
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(*last, first->parent_path() / fmt::format("{} (999){}", stem, extension));
        EXPECT_EQ(read_file(*last), "last");
        // Empties the receive folder so that each name starts from nothing; the partial folder
        // sits inside it and is created again.
        std::filesystem::remove_all(receive_folder.path());
        std::filesystem::create_directories(partial_folder);
    }
}

// Damage is found before any folder is made: the partial file is deleted and docs never appears.
TEST_F(FinishReceivedFile, DamagedFileIsDeletedAndNothingIsCreated) {
    const auto plan = plan_for("docs/a.txt", "expected");
    auto refused = receive(plan, "tampered");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "arrived damaged (the file may have changed while sending)");
    EXPECT_FALSE(std::filesystem::exists(plan.partial_path));
    EXPECT_FALSE(std::filesystem::exists(receive_folder / "docs"));
}

TEST_F(FinishReceivedFile, ResumedFileIsCheckedOverItsKeptPart) {
    const auto plan_before = plan_for("a.txt", "hello world");
    write_file(plan_before.partial_path, "hello");
    // A new planner plans the same name as a new offer, so it gets the same partial file (not a
    // "-1" one) and starts from the file's length, 5.
    new_offer();
    const auto resumed = plan_for("a.txt", "hello world");
    ASSERT_EQ(resumed.offset, 5u);
    auto saved = receive(resumed, " world");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(*saved), "hello world");

    // "HELLO" has the same length, so the offset stays 5, but the kept bytes are hashed again and
    // no longer match the digest.
    write_file(resumed.partial_path, "HELLO");
    auto damaged = receive(resumed, " world");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), arrived_damaged_text);
}

// The partial file holds 21 bytes but the offset says 5. Writing starts at byte 5 and the tail is
// dropped, giving the 11 bytes of "hello world".
TEST_F(FinishReceivedFile, BytesBeyondTheResumeOffsetNeverReachTheSavedFile) {
    const auto plan = plan_for("a.txt", "hello world");
    auto at_five = plan;
    // The offset is set by hand because the partial file is written only after planning.
    at_five.offset = 5;
    write_file(plan.partial_path, "hello-and-stale-bytes");
    auto saved = receive(at_five, " world");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(*saved), "hello world");
}

// An offset of 4 into a 2-byte partial file cannot be hashed. The failure is kept in the
// ReceivingFile rather than thrown.
TEST_F(FinishReceivedFile, PartialFileShorterThanItsOffsetFailsWhenOpened) {
    auto plan = plan_for("a.txt", "hello");
    write_file(plan.partial_path, "he");
    plan.offset = 4;
    ReceivingFile file = open_partial_and_hash_prefix(plan);
    ASSERT_TRUE(file.is_failed());
    EXPECT_EQ(*file.failure(), "cannot write: failed to fill whole buffer");
}

// A receive that was cut off may still hold its partial file, and go on appending chunks that were on their way,
// when the sender offers the file again. The newer receive waits until the older one has let go, and neither
// cuts off nor adds to what the older one wrote: the file the older one saves is whole.
TEST_F(FinishReceivedFile, ANewerReceiveOfAHeldPartialFileWaitsAndLeavesItWhole) {
    const std::string content = "first half|second half";
    const auto plan = plan_for("a.txt", content);
    // The older receive now holds the partial file until finish_received_file consumes it.
    ReceivingFile older = open_partial_and_hash_prefix(plan);
    older.write_chunk(bytes_of(content.substr(0, 11)));
    IncomingFilePlan again = plan;  // planned from the partial file's length at that moment
    again.offset = 11;
    // The older receive appends after the newer plan was made, so the file grows past the newer
    // receive's offset of 11.
    older.write_chunk(bytes_of(content.substr(11)));

    std::atomic<bool> opened{false};
    std::optional<ReceivingFile> newer;
    // Opening runs on its own thread because it blocks for as long as the older receive holds the
    // file.
    std::thread opening([&] {
        newer.emplace(open_partial_and_hash_prefix(again));
        opened = true;
    });
    // If `opened` is already set after 200 ms, the newer receive did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened) << "the newer receive waits while the older one holds the file";
    // Finishing the older receive moves the file away and releases it, which lets the blocked
    // opening go on.
    auto saved = finish_received_file(std::move(older), receive_folder.path(), plan);
    // Joining first means `newer` is fully written by the other thread before it is read.
    opening.join();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(*saved), content);
    ASSERT_TRUE(newer && newer->is_failed()) << "the newer receive does not save the file a second time";
}

TEST_F(FinishReceivedFile, RemembersTheFirstWriteErrorAndKeepsTakingChunks) {
    auto plan = plan_for("a.txt", "data");
    // On Linux, /dev/full opens normally but fails every write with "no space left", which gives a
    // write error on demand.
    plan.partial_path = "/dev/full";
    ReceivingFile file = open_partial_and_hash_prefix(plan);
    ASSERT_FALSE(file.is_failed());
    file.write_chunk(bytes_of("da"));
    ASSERT_TRUE(file.is_failed());
    // Later chunks are still accepted after the error, and the first error is the one reported at
    // the end.
    file.write_chunk(bytes_of("ta"));
    auto refused = finish_received_file(std::move(file), receive_folder.path(), plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot write: No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(receive_folder / "a.txt"));
}

TEST_F(FinishReceivedFile, AFailedFileReturnsItsTextAndKeepsThePartialFile) {
    const auto plan = plan_for("a.txt", "data");
    write_file(plan.partial_path, "da");
    // ReceivingFile::failed builds a file that has already failed. Its text is returned as it is,
    // and the partial file is not touched.
    auto refused = finish_received_file(ReceivingFile::failed("cannot write: disk gone"), receive_folder.path(), plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot write: disk gone");
    EXPECT_EQ(read_file(plan.partial_path), "da");
}

TEST_F(FinishReceivedFile, FolderThatCannotBeCreatedKeepsThePartialFile) {
    // A regular file named docs stands where the folder would go, so the folder cannot be created
    // and the partial file is kept for another try.
    write_file(receive_folder / "docs", "a file where the folder should be");
    const auto plan = plan_for("docs/a.txt", "data");
    auto refused = receive(plan, "data");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot create folder: ")) << refused.error();
    EXPECT_EQ(read_file(plan.partial_path), "data");
}

TEST_F(FinishReceivedFile, FailedMoveRemovesTheClaimedNameAndKeepsTheOriginal) {
    const auto plan = plan_for("a.txt", "data");
    ReceivingFile file = open_partial_and_hash_prefix(plan);
    file.write_chunk(bytes_of("data"));
    // Removing the partial file after writing makes the final move fail. The destination name
    // claimed for it is removed again, so no empty a.txt is left behind.
    std::filesystem::remove(plan.partial_path);
    auto refused = finish_received_file(std::move(file), receive_folder.path(), plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot save: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(receive_folder / "a.txt"));
}

TEST_F(FinishReceivedFile, TwoFilesOfOneOfferWithTheSameNameAreBothSaved) {
    const auto first = plan_for("same.txt", "one");
    const auto second = plan_for("same.txt", "two");
    // Different contents give different digests, so the two plans already differ in their partial
    // names.
    EXPECT_NE(first.partial_path, second.partial_path);
    auto saved_first = receive(first, "one");
    auto saved_second = receive(second, "two");
    ASSERT_TRUE(saved_first && saved_second);
    EXPECT_EQ(read_file(receive_folder / "same.txt"), "one");
    EXPECT_EQ(read_file(receive_folder / "same (1).txt"), "two");
}

TEST_F(FinishReceivedFile, EmptyFileIsSavedEmpty) {
    // No chunk is written: the digest of zero bytes matches the announced empty content, and the
    // saved file has size 0.
    const auto plan = plan_for("empty.bin", "");
    auto saved = finish_received_file(open_partial_and_hash_prefix(plan), receive_folder.path(), plan);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(std::filesystem::file_size(*saved), 0u);
}

}  // namespace
}  // namespace brivel::transfer
