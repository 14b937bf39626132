// Names a hostile or careless sender could offer: whatever is accepted must be saved inside the receive folder,
// never in the partial folder and never above the receive folder.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

using test::bytes_of;
using namespace std::string_literals;

// Builds overlong names: the result has the piece's byte length times `count` bytes, for example
// 1000 bytes for "a" repeated 1000 times.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

const std::vector<std::string>& hostile_names() {
    // Built once and shared by the tests. repeated("d/", 23) + "f" has 24 parts and repeated("d/",
    // 24) + "f" has 25, on either side of the 24-part limit that incoming_plan_test checks.
    static const std::vector<std::string> names = {
        "/etc/passwd",
        "/",
        "//server/share/x",
        "\\\\server\\share\\x",
        "\\\\?\\C:\\x",
        "\\\\.\\PhysicalDrive0",
        "C:\\Windows\\win.ini",
        "C:/x.txt",
        "C:x.txt",
        "c:",
        "D:..\\x",
        "..",
        "../x",
        "..\\x",
        "a/../../b",
        "a\\..\\..\\b",
        "a/b/c/../../../../etc/passwd",
        "./a",
        ".\\a",
        "a/./b",
        "a/.",
        "...",
        "....//x",
        "... /x",
        " ../x",
        " ..",
        ".. ",
        "\t..",
        "..\t/x",
        "..\x01/x",
        "a\x00b"s,
        "\x01\x02\x03",
        "x\ny",
        "\r\n",
        "%2e%2e/x",
        "..%2fx",
        "~/x",
        "$HOME/x",
        "%APPDATA%\\x",
        "a:b:c",
        "file.txt:stream",
        "file.txt::$DATA",
        "<>:\"|?*",
        "name.",
        "name ",
        " name",
        "CON",
        "con.txt",
        "a/CON/b",
        "NUL:",
        "LPT1.txt",
        "COM1",
        "aux/x",
        ".brivel-partial/abc",
        ".BRIVEL-PARTIAL\\abc",
        ".brivel-partial",
        ".brivel-partial ./x",
        "x/.brivel-partial/y",
        "\xc0\xaf\xc0\xaf/x",
        "\xc0\xae\xc0\xae/x",
        "\xff\xfe/\xfe\xff",
        "\xe2\x80\xae"
        "fdp.exe",
        "a\xe2\x88\x95"
        "b",
        "a\xef\xbc\x8f"
        "b",
        "\xef\xbc\x8e\xef\xbc\x8e/x",
        repeated("\xe6\x97\xa5", 300),
        repeated("\xf0\x9f\x98\x80", 130) + ".txt",
        repeated("a", 1000),
        repeated("d/", 23) + "f",
        repeated("d/", 24) + "f",
        repeated("../", 30) + "x",
        "Report.txt",
        "report.txt",
        "REPORT.TXT",
        "dir/Report.txt",
        "DIR/report.txt",
    };
    return names;
}

// Whether `path` lies below `folder`, judged on the written path (the test folders hold no links) and, for a
// path that exists, on where the file system resolves it.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Normalises both paths and takes `inner` relative to `outer`. An empty result means the paths
    // share no root, a first part of ".." means `inner` is above `outer`, and "." means it is
    // `outer` itself; none of these counts as below.
    auto below = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
        const auto relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
        return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    };
    if (!below(path, folder)) return false;
    std::error_code error;
    // canonical needs a path that exists; when it fails, only the lexical check above decides.
    const auto resolved = std::filesystem::canonical(path, error);
    // The folder is made canonical too, so that both sides resolve through the same links before
    // they are compared.
    return error || below(resolved, std::filesystem::canonical(folder));
}

TEST(HostileNames, CorpusIsLargeEnough) {
    EXPECT_GE(hostile_names().size(), 50u);
}

// Each name must be either refused as a protocol error or planned and saved inside the receive
// folder, away from the partial folder and at its own path.
TEST(HostileNames, NoPlannedOrSavedFileLeavesTheReceiveFolder) {
    test::ScratchFolder receive;
    const auto partial_folder = receive / ".brivel-partial";
    std::filesystem::create_directories(partial_folder);
    const std::string content = "x";
    std::set<std::filesystem::path> saved;

    for (const std::string& name : hostile_names()) {
        SCOPED_TRACE(::testing::PrintToString(name));
        transport::OfferedFile file{.name = name, .size = content.size(), .sha256 = sha256_of(bytes_of(content))};
        // Each name is offered alone, because planning stops at the first refused file and would
        // otherwise hide the names after it.
        auto plans = plan_incoming_offer(42, std::span(&file, 1), partial_folder);
        if (!plans) {
            EXPECT_TRUE(plans.error().is<TransferError::Protocol>()) << plans.error().display();
            continue;
        }
        const IncomingFilePlan& plan = plans->front();
        EXPECT_FALSE(plan.relative_path.is_absolute());
        EXPECT_FALSE(plan.relative_path.has_root_path());
        // Iterating a path yields its parts, so each part is checked for being empty, "." or "..".
        for (const auto& part : plan.relative_path) {
            EXPECT_FALSE(part.empty() || part == "." || part == "..") << plan.relative_path;
        }
        EXPECT_TRUE(is_inside(receive / plan.relative_path, receive.path()));
        EXPECT_FALSE(is_inside(receive / plan.relative_path, partial_folder));
        // Whatever the name, its partial file lies directly in the partial folder, never in a
        // subfolder.
        EXPECT_EQ(plan.partial_path.parent_path(), partial_folder);

        ReceivingFile receiving = open_partial_and_hash_prefix(plan);
        receiving.write_chunk(bytes_of(content));
        auto final_path = finish_received_file(std::move(receiving), receive.path(), plan);
        // Finishing may still fail, but only with a text that starts with "cannot".
        if (!final_path) {
            // Names of more than 255 bytes are valid elsewhere but too long for this system's file names.
            EXPECT_TRUE(final_path.error().starts_with("cannot")) << final_path.error();
            continue;
        }
        EXPECT_TRUE(is_inside(*final_path, receive.path())) << *final_path;
        EXPECT_FALSE(is_inside(*final_path, partial_folder)) << *final_path;
        EXPECT_EQ(test::read_file(*final_path), content);
        // set::insert reports false for a path already present, so this check catches two names
        // that ended up saved at the same place.
        EXPECT_TRUE(saved.insert(*final_path).second) << "saved twice at " << *final_path;
    }
    // More than 40 saves shows that most names are cleaned and saved rather than refused.
    EXPECT_GT(saved.size(), 40u);
}

TEST(HostileNames, NamesThatDifferOnlyInCaseAreSavedApart) {
    test::ScratchFolder receive;
    const auto partial_folder = receive / ".brivel-partial";
    std::filesystem::create_directories(partial_folder);
    std::vector<transport::OfferedFile> offer;
    for (std::string name : {"Report.txt", "report.txt", "REPORT.TXT"}) {
        // Each file's content is its own name, so reading a saved file shows which offered name
        // landed there.
        offer.push_back({.name = name, .size = name.size(), .sha256 = sha256_of(bytes_of(name))});
    }
    auto plans = plan_incoming_offer(42, offer, partial_folder);
    ASSERT_TRUE(plans);
    std::set<std::filesystem::path> partials;
    for (std::size_t i = 0; i < offer.size(); ++i) {
        partials.insert((*plans)[i].partial_path);
        ReceivingFile receiving = open_partial_and_hash_prefix((*plans)[i]);
        receiving.write_chunk(bytes_of(offer[i].name));
        auto saved = finish_received_file(std::move(receiving), receive.path(), (*plans)[i]);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(test::read_file(*saved), offer[i].name);
    }
    // The three names differ only in case, yet they get three separate partial files.
    EXPECT_EQ(partials.size(), 3u);
}

}  // namespace
}  // namespace brivel::transfer
