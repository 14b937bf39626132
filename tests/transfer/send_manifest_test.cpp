/*
 * Tests build_send_manifest, which walks the chosen paths, hashes each file and returns entries of
 * disk path, offered name, size and SHA-256. It also tests collect_send_files and the path text
 * helpers. The fixture's build passes the shared cancel flag and records every progress report in
 * `progress`. It also forwards each report to a test's own callback, so a test can cancel, delete
 * or grow files between reads. A clock that steps a second at each reading lets every report
 * through the throttle; one test freezes the clock instead.
 */
#include "brivel/transfer/send_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/transfer/path_text.hpp"
#include "brivel/transfer/transfer_limits.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

using test::bytes_of;
using test::write_file;

std::vector<std::string> names_of(const std::vector<ManifestEntry>& manifest) {
    std::vector<std::string> names;
    for (const auto& entry : manifest) names.push_back(entry.name);
    return names;
}

// A clock that moves a whole second at every reading, so that every progress update is written.
MonotonicClock stepping_clock() {
    // The time_point is held in a shared_ptr, so copies of the returned function all advance the
    // same reading. It starts at the clock's epoch, value-initialized by make_shared.
    auto now = std::make_shared<RateMeter::Clock::time_point>();
    return [now] { return *now += std::chrono::seconds(1); };
}

class SendManifest : public ::testing::Test {
protected:
    // The callback captures the fixture by reference, so reports land in `progress` even when a
    // test passes no callback of its own.
    [[nodiscard]] std::expected<std::vector<ManifestEntry>, TransferError> build(
        std::vector<std::filesystem::path> paths, const ManifestProgress& on_progress = {}) {
        return build_send_manifest(
            paths, cancel,
            [&](std::uint64_t done, std::uint64_t total) {
                progress.emplace_back(done, total);
                if (on_progress) on_progress(done, total);
            },
            stepping_clock());
    }

    test::ScratchFolder folder;
    std::atomic<bool> cancel{false};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(SendManifest, SingleFileIsNamedByItsOwnName) {
    write_file(folder / "data/report.pdf", "pdf bytes");
    auto manifest = build({folder / "data/report.pdf"});
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->size(), 1u);
    // A single chosen file is offered by its final component alone, without its parent folder
    // "data".
    EXPECT_EQ((*manifest)[0],
              (ManifestEntry{folder / "data/report.pdf", "report.pdf", 9, sha256_of(bytes_of("pdf bytes"))}));
    EXPECT_EQ(total_manifest_bytes(*manifest), 9u);
}

TEST_F(SendManifest, FolderEntriesComeInByteOrderWithSlashSeparatedNames) {
    write_file(folder / "Photos/b.jpg", "b");
    write_file(folder / "Photos/A.jpg", "A");
    write_file(folder / "Photos/x/c.jpg", "c");
    write_file(folder / "Photos/ab.jpg", "ab");
    write_file(folder / "Photos/a.jpg", "a");
    auto manifest = build({folder / "Photos"});
    ASSERT_TRUE(manifest);
    // Names are ordered by their bytes: "A" (0x41) before "a" (0x61), "a.jpg" before "ab.jpg"
    // because '.' sorts before 'b', and "b.jpg" before "x/c.jpg" because 'b' sorts before 'x'.
    EXPECT_EQ(names_of(*manifest), (std::vector<std::string>{"Photos/A.jpg", "Photos/a.jpg", "Photos/ab.jpg",
                                                             "Photos/b.jpg", "Photos/x/c.jpg"}));
    // The offered name is relative, but the entry's path still points at the real file on disk.
    EXPECT_EQ((*manifest)[4].path, folder / "Photos/x/c.jpg");
}

TEST_F(SendManifest, ChosenPathsKeepTheirOrderAndRepeats) {
    write_file(folder / "z.txt", "z");
    write_file(folder / "a.txt", "a");
    // A path chosen twice yields two entries. The manifest removes no repeats.
    auto manifest = build({folder / "z.txt", folder / "a.txt", folder / "z.txt"});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(names_of(*manifest), (std::vector<std::string>{"z.txt", "a.txt", "z.txt"}));
}

// A file link and a folder link inside a chosen folder are both skipped. The chosen link is
// followed and named by its own name, "chosen-link", not by its target's name.
TEST_F(SendManifest, LinksInsideFoldersAreSkippedButAChosenLinkIsFollowed) {
    write_file(folder / "elsewhere/secret.txt", "s");
    write_file(folder / "Photos/real.jpg", "r");
    std::filesystem::create_symlink(folder / "elsewhere/secret.txt", folder / "Photos/link.jpg");
    std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "Photos/linked-folder");
    std::filesystem::create_directory_symlink(folder / "Photos", folder / "chosen-link");
    auto manifest = build({folder / "Photos", folder / "chosen-link"});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(names_of(*manifest), (std::vector<std::string>{"Photos/real.jpg", "chosen-link/real.jpg"}));
}

TEST_F(SendManifest, PipesInsideFoldersAreSkipped) {
    write_file(folder / "Box/file.txt", "f");
    // A named pipe is neither a regular file nor a folder; it is left out, and the walk still
    // succeeds.
    ASSERT_EQ(::mkfifo((folder / "Box/pipe").c_str(), 0600), 0);
    auto manifest = build({folder / "Box"});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(names_of(*manifest), (std::vector<std::string>{"Box/file.txt"}));
}

TEST_F(SendManifest, NamesThatAreNotUtf8AreReplaced) {
    write_file(folder / "Box" / "bad\xff.txt", "f");
    auto manifest = build({folder / "Box"});
    ASSERT_TRUE(manifest);
    // The byte 0xFF is not valid UTF-8, so the offered name shows U+FFFD in its place.
    EXPECT_EQ(names_of(*manifest), (std::vector<std::string>{"Box/bad\uFFFD.txt"}));
}

// "\" is an ordinary character of a Linux file name, but the other PC splits offered names at it: it is
// offered as "_", in a chosen item's own name and in every name below it, while the order stays that of the
// names on disk.
TEST_F(SendManifest, BackslashesInNamesAreOfferedAsUnderscores) {
    // "sub\\dir/x.txt" creates a folder named "sub\\dir", so replacement in a folder's name below
    // the chosen item is covered too.
    for (const char* name : {"plain.txt", "back\\slash.txt", "..\\up.txt", "\\lead.txt", "sub\\dir/x.txt"}) {
        write_file(folder / "my\\box" / name, name);
    }
    write_file(folder / "one\\file.txt", "f");
    auto manifest = build({folder / "my\\box", folder / "one\\file.txt"});
    ASSERT_TRUE(manifest);
    EXPECT_EQ(names_of(*manifest),
              (std::vector<std::string>{"my_box/.._up.txt", "my_box/_lead.txt", "my_box/back_slash.txt",
                                        "my_box/plain.txt", "my_box/sub_dir/x.txt", "one_file.txt"}));
    // Only the offered name changes; the disk path keeps its backslashes.
    EXPECT_EQ((*manifest)[2].path, folder / "my\\box" / "back\\slash.txt");
}

TEST_F(SendManifest, EmptyFolderAloneHasNoFilesToSend) {
    // A folder that holds only an empty folder yields no entries, and building the manifest fails.
    std::filesystem::create_directories(folder / "empty/inner");
    auto refused = build({folder / "empty"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransferError::File{"there are no files to send"});
}

TEST_F(SendManifest, PathWithoutFinalComponentCannotBeSent) {
    // "/" has no final name, and "x/.." ends in "..". Both are refused with their native path
    // text.
    for (const std::filesystem::path& path : {std::filesystem::path("/"), folder / "x/.."}) {
        auto refused = build({path});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), TransferError::File{fmt::format("{} cannot be sent", path.native())});
    }
}

// The OS message and its error number follow the path in the displayed text.
TEST_F(SendManifest, MissingChosenPathCannotBeRead) {
    auto refused = build({folder / "gone.txt"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              fmt::format("cannot read {}: No such file or directory (os error 2)", (folder / "gone.txt").native()));
}

TEST_F(SendManifest, TenThousandFilesAreAcceptedAndOneMoreFails) {
    // The 10,000 empty files are named 00000 to 09999.
    for (int i = 0; i < 10'000; ++i) write_file(folder / "many" / fmt::format("{:05}", i), "");
    write_file(folder / "one-more.txt", "");
    auto accepted = build({folder / "many"});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->size(), 10'000u);
    // The limit counts entries across all chosen paths: 10,000 from the folder plus one file is
    // refused.
    auto refused = build({folder / "many", folder / "one-more.txt"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransferError::File{"more than 10000 files; zip the folder first"});
}

TEST_F(SendManifest, ThirtyTwoGibibytesAreTheLargestFile) {
    // ftruncate makes sparse files at and one byte past max_file_size, so no data is written.
    // collect_send_files is called directly, so nothing is hashed.
    for (auto [name, size] : {std::pair{"exact.bin", max_file_size}, std::pair{"over.bin", max_file_size + 1}}) {
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    std::vector<SendFileEntry> files;
    ASSERT_TRUE(collect_send_files(folder / "exact.bin", "Big/exact.bin", files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, max_file_size);
    auto refused = collect_send_files(folder / "over.bin", "Big/over.bin", files);
    ASSERT_FALSE(refused);
    // The refusal names the offered name passed in, "Big/over.bin", not the disk path.
    EXPECT_EQ(refused.error(), TransferError::File{"Big/over.bin is too large"});
}

TEST_F(SendManifest, CancelDuringHashingStopsBeforeTheNextRead) {
    // This file is 786,432 bytes. The stepping clock lets every report through, so the first
    // report comes before reading has finished.
    write_file(folder / "big.bin", std::string(3 * 256 * 1024, 'x'));
    int reports = 0;
    auto cancelled = build({folder / "big.bin"}, [&](std::uint64_t, std::uint64_t) {
        ++reports;
        cancel = true;
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), TransferError::Cancelled{});
    // The callback sets cancel on its first call. A count of one shows that no further read and
    // report happened after the flag was seen.
    EXPECT_EQ(reports, 1);
}

TEST_F(SendManifest, FileDeletedBetweenWalkAndHashingCannotBeRead) {
    write_file(folder / "Set/a.bin", std::string(1000, 'a'));
    write_file(folder / "Set/b.bin", "b");
    // b.bin is deleted at the first report. It was already found by the walk but not yet hashed,
    // so its open fails and the error uses its offered name.
    auto refused =
        build({folder / "Set"}, [&](std::uint64_t, std::uint64_t) { std::filesystem::remove(folder / "Set/b.bin"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransferError::File{"cannot read Set/b.bin: No such file or directory (os error 2)"});
}

TEST_F(SendManifest, FileThatGrewIsOfferedWithItsHashedSizeAndProgressNeverPassesTheTotal) {
    write_file(folder / "Set/a.bin", std::string(600 * 1024, 'a'));
    write_file(folder / "Set/b.bin", "b");
    bool grown = false;
    // At the first report b.bin grows from 1 byte to 400 KiB, before it is hashed.
    auto manifest = build({folder / "Set"}, [&](std::uint64_t, std::uint64_t) {
        if (!std::exchange(grown, true)) write_file(folder / "Set/b.bin", std::string(400 * 1024, 'b'));
    });
    ASSERT_TRUE(manifest);
    // The entry holds the size and hash of the bytes actually hashed, 400 KiB of 'b', not the size
    // seen during the walk.
    EXPECT_EQ((*manifest)[1].size, 400u * 1024);
    EXPECT_EQ((*manifest)[1].sha256, sha256_of(bytes_of(std::string(400 * 1024, 'b'))));
    ASSERT_FALSE(progress.empty());
    for (auto [done, total] : progress) EXPECT_LE(done, total);
    // The last report is 600 KiB + 400 KiB in both places. The total took in the growth, and no
    // report had done above total.
    const std::pair<std::uint64_t, std::uint64_t> everything{1000u * 1024, 1000u * 1024};
    EXPECT_EQ(progress.back(), everything);
}

TEST_F(SendManifest, ProgressIsThrottledButTheLastUpdateIsAlwaysWritten) {
    // With a frozen clock the throttle blocks every report except the final one, here {1,048,577,
    // 1,048,577}.
    write_file(folder / "big.bin", std::string(4 * 256 * 1024 + 1, 'x'));
    const auto frozen = RateMeter::Clock::now();
    auto manifest = build_send_manifest(
        std::vector{folder / "big.bin"}, cancel,
        [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); },
        [frozen] { return frozen; });
    ASSERT_TRUE(manifest);
    const std::uint64_t size = 4 * 256 * 1024 + 1;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> only_the_last = {{size, size}};
    EXPECT_EQ(progress, only_the_last);
}

// A trailing slash or "." is skipped to reach "Photos". "/" and a path ending in ".." are shown
// whole. Both helpers replace invalid bytes with U+FFFD.
TEST(PathText, DisplayNameIsTheFinalComponentOrTheWholePath) {
    EXPECT_EQ(path_display_name("/data/report.pdf"), "report.pdf");
    EXPECT_EQ(path_display_name("/data/Photos/"), "Photos");
    EXPECT_EQ(path_display_name("/data/Photos/."), "Photos");
    EXPECT_EQ(path_display_name("/"), "/");
    EXPECT_EQ(path_display_name("/data/.."), "/data/..");
    EXPECT_EQ(path_display_name("/data/bad\xff"), "bad\uFFFD");
    EXPECT_EQ(path_to_string("/data/bad\xff/x"), "/data/bad\uFFFD/x");
}

}  // namespace
}  // namespace brivel::transfer
