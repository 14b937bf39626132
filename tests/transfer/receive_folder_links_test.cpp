// Symbolic links inside the receive folder, put there by someone else or unpacked from an archive: a received
// file is never written through one, so nothing lands outside the receive folder.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

using test::bytes_of;
using test::read_file;
using test::write_file;

// Each test gets a fresh scratch folder holding the receive folder and a separate "outside" folder
// that links point into. Checking "outside" afterwards shows whether anything was written through
// a link.
class ReceiveFolderLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the receive folder and "outside" are made here. The partial folder is left to each
        // test, so a test can put a link in its place.
        std::filesystem::create_directories(receive_folder);
        std::filesystem::create_directories(outside);
    }

    // Builds the plan for one offered file with the content's size and SHA-256, so a full receive
    // of that content verifies. Partial files go under partial_folder.
    IncomingFilePlan plan_for(const std::string& name, std::string_view content) {
        IncomingOfferPlanner planner(42, partial_folder);
        transport::OfferedFile file{.name = name, .size = content.size(), .sha256 = sha256_of(bytes_of(content))};
        auto plan = planner.plan_incoming_file(file);
        EXPECT_TRUE(plan) << plan.error().display();
        return *plan;
    }

    // Writes the whole content as one chunk into the partial file, then moves it into the receive
    // folder. Returns the saved path or the error text.
    std::expected<std::filesystem::path, std::string> receive(const IncomingFilePlan& plan, std::string_view content) {
        ReceivingFile file = open_partial_and_hash_prefix(plan);
        file.write_chunk(bytes_of(content));
        return finish_received_file(std::move(file), receive_folder, plan);
    }

    // Creates a symbolic link at `at` pointing to `target`. The target need not exist.
    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    }

    // scratch must stay declared first, because the paths below are initialized from it in
    // declaration order.
    test::ScratchFolder scratch;
    std::filesystem::path receive_folder = scratch / "received";
    std::filesystem::path partial_folder = receive_folder / ".brivel-partial";
    std::filesystem::path outside = scratch / "outside";
};

TEST_F(ReceiveFolderLinks, FolderLinkOnTheDestinationPathIsNotFollowed) {
    std::filesystem::create_directories(partial_folder);
    std::filesystem::create_directories(receive_folder / "docs");
    link(outside, receive_folder / "link");
    link(outside, receive_folder / "docs" / "deeper");

    // One link sits right under the receive folder and one inside a real folder. The third name
    // needs a new folder made beyond a link.
    for (const std::string name : {"link/x.txt", "docs/deeper/x.txt", "link/new/x.txt"}) {
        SCOPED_TRACE(name);
        const auto plan = plan_for(name, "payload");
        auto saved = receive(plan, "payload");
        ASSERT_FALSE(saved) << "saved at " << *saved;
        // "link/new/x.txt" also reports "link": the check stops at the first link on the way,
        // before any folder past it is made.
        const std::string link_name = name.starts_with("link") ? "link" : "deeper";
        EXPECT_EQ(saved.error(), "cannot create folder: " + link_name + " is a symbolic link");
        // Kept for a later attempt, as after any folder that cannot be made.
        EXPECT_EQ(read_file(plan.partial_path), "payload");
        std::filesystem::remove(plan.partial_path);
    }
    // Across all three names, nothing was created through either link.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(ReceiveFolderLinks, LinkedPartialFolderIsNeitherWrittenNorReadThrough) {
    link(outside, partial_folder);
    // A partial file placed beside the link's target is not taken for this file's kept bytes.
    const auto first = plan_for("a.txt", "payload");
    write_file(outside / first.partial_path.filename(), "pay");
    const auto plan = plan_for("a.txt", "payload");
    // Offset 0 means the planner did not resume from the planted "pay" reached through the link.
    EXPECT_EQ(plan.offset, 0u);

    ReceivingFile file = open_partial_and_hash_prefix(plan);
    ASSERT_TRUE(file.is_failed());
    EXPECT_EQ(*file.failure(), "cannot write: .brivel-partial is a symbolic link");
    // Once opening has failed, writing a chunk and finishing still end in an error rather than a
    // saved file.
    file.write_chunk(bytes_of("payload"));
    auto saved = finish_received_file(std::move(file), receive_folder, plan);
    ASSERT_FALSE(saved);
    EXPECT_EQ(read_file(outside / plan.partial_path.filename()), "pay");
    // "outside" still holds only the planted file, with its bytes unchanged.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    EXPECT_FALSE(std::filesystem::exists(receive_folder / "a.txt"));
}

TEST_F(ReceiveFolderLinks, PartialFileThatIsALinkIsReplacedNotFollowed) {
    std::filesystem::create_directories(partial_folder);
    const auto victim = outside / "victim.txt";
    write_file(victim, "old");
    const auto first = plan_for("a.txt", "payload");
    // The partial file's own name is made a link to a file outside.
    link(victim, first.partial_path);

    const auto plan = plan_for("a.txt", "payload");
    // The linked partial file is not resumed from. The receive starts at offset 0 and still
    // succeeds.
    EXPECT_EQ(plan.offset, 0u);
    auto saved = receive(plan, "payload");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, receive_folder / "a.txt");
    EXPECT_EQ(read_file(*saved), "payload");
    // The partial link was replaced, not written through, so the victim keeps its bytes.
    EXPECT_EQ(read_file(victim), "old");
}

TEST_F(ReceiveFolderLinks, LinkAtTheDestinationNameIsLeftAloneAndTheFileNumbered) {
    std::filesystem::create_directories(partial_folder);
    const auto victim = outside / "victim.txt";
    write_file(victim, "old");
    link(victim, receive_folder / "a.txt");
    auto saved = receive(plan_for("a.txt", "payload"), "payload");
    ASSERT_TRUE(saved) << saved.error();
    // The link keeps the name "a.txt", so the received file takes the next numbered name.
    EXPECT_EQ(*saved, receive_folder / "a (1).txt");
    EXPECT_EQ(read_file(*saved), "payload");
    EXPECT_EQ(read_file(victim), "old");
    EXPECT_TRUE(std::filesystem::is_symlink(receive_folder / "a.txt"));
}

TEST_F(ReceiveFolderLinks, TheReceiveFolderItselfMayBeALink) {
    // The folder the user chose may live anywhere, reached through a link of the user's own.
    const auto real = scratch / "real";
    std::filesystem::create_directories(real);
    // The folder made by SetUp is removed so the link can take its name.
    std::filesystem::remove(receive_folder);
    link(real, receive_folder);
    // The partial folder is created through the link, inside "real".
    std::filesystem::create_directories(partial_folder);
    auto saved = receive(plan_for("docs/a.txt", "payload"), "payload");
    ASSERT_TRUE(saved) << saved.error();
    // Both the new "docs" folder and the file land in the link's target.
    EXPECT_EQ(read_file(real / "docs" / "a.txt"), "payload");
}

}  // namespace
}  // namespace brivel::transfer
