// A receive folder on a small disk that fills up in the middle of a send: the files that fit are saved and
// whole, the others are reported not saved with the system's text for a full disk, nothing half-written lies
// under a final name, and both jobs end failed with the counts of files not saved.
//
// The small disk is a tmpfs mounted in a mount namespace of this test's own thread; the receiving PC is started
// from that thread and so writes into it. Skipped, with the reason, where namespaces or mounts are refused.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/data_dir.hpp"
#include "brivel/log/init_logging.hpp"
#include "fault_support.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "ready_wait.hpp"
#include "test_pc.hpp"

namespace brivel::faults {
namespace {

using namespace std::chrono_literals;
using app::JobStatus;

constexpr std::uint64_t disk_size = 4 * 1024 * 1024;
constexpr std::string_view disk_full_text = "cannot write: No space left on device (os error 28)";

// A tmpfs with the mount options on `folder`, in a mount namespace of the calling thread (children it starts
// see the same mounts); unmounted again when the object goes.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const std::string& options) : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (::unshare(CLONE_NEWNS) != 0) {
            refusal_ = fmt::format("no mount namespace: {}", std::strerror(errno));
            return;
        }
        // The mounts made here stay in this namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refusal_ = fmt::format("cannot make the mounts private: {}", std::strerror(errno));
            return;
        }
        if (::mount("brivel-small-disk", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            refusal_ = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why there is no small disk; empty when there is one.
    const std::string& refusal() const { return refusal_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string refusal_;
};

// Relative name -> size of every file under `root` but the partial folder.
std::map<std::string, std::uint64_t> saved_files(const std::filesystem::path& root) {
    std::map<std::string, std::uint64_t> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        if (it->is_directory() && it->path().filename() == ".brivel-partial") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files[it->path().lexically_relative(root).generic_string()] = it->file_size();
        }
    }
    return files;
}

// The records of a history file once it holds one (a job's record follows its final status), or after a
// few seconds (scaled by `test::ready_limit`).
std::vector<nlohmann::json> history_records(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(5s);
    for (;;) {
        std::ifstream in(file);
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
        if (!records.empty() || std::chrono::steady_clock::now() >= deadline) return records;
        std::this_thread::sleep_for(20ms);
    }
}

// Whether `part` holds the first bytes of `whole`.
bool is_prefix_of(const std::filesystem::path& part, const std::filesystem::path& whole) {
    std::ifstream a(part, std::ios::binary);
    std::ifstream b(whole, std::ios::binary);
    std::string bytes_a{std::istreambuf_iterator<char>(a), {}};
    std::string bytes_b{std::istreambuf_iterator<char>(b), {}};
    return bytes_b.starts_with(bytes_a);
}

// A sending PC in this process and a receiving PC whose receive folder is a small disk mounted with
// `options` (tmpfs mount options).
class FullDisk : public ::testing::Test {
protected:
    void start(const std::string& options) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
        ASSERT_FALSE(folder.path().empty());
        disk.emplace(receive_dir, options);
        if (!disk->refusal().empty()) GTEST_SKIP() << disk->refusal();

        logging = log::init_logging(folder.path() / "sender-log");
        ASSERT_TRUE(logging);
        auto started = start_local_servers(folder.path());
        ASSERT_TRUE(started) << started.error();
        servers.emplace(std::move(*started));
        sender = &world.add_pc({.name = "sender"});
        world.start();
        const auto sender_id = sender->go_online();
        ASSERT_TRUE(sender_id) << sender_id.error();
        sender->start_background_tasks();

        auto started_receiver = e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, receiver_folder);
        ASSERT_TRUE(started_receiver) << started_receiver.error();
        receiver.emplace(std::move(*started_receiver));
        ASSERT_EQ(receiver->receive_dir(), receive_dir);
        sender->save_place(receiver->id(), "receiver", receiver->password());
    }

    void TearDown() override {
        if (receiver) receiver->quit();
    }

    // Sends the folder "album" with these files (name, size); both jobs as they ended.
    void send_album(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            e2e::write_random_file(album / files[i].first, files[i].second, 40 + i);
        }
        const auto job = sender->queue_send(receiver->id(), {album});
        const auto ended = sender->wait_until_ended(job, 60s, true);
        ASSERT_TRUE(ended);
        sent = *ended;
        EXPECT_EQ(sent.attempts, 0u) << "a file not saved is not tried again";
        const auto ended_receives = receiver->incoming(1, 60s);
        ASSERT_TRUE(ended_receives) << ended_receives.error();
        ASSERT_EQ(ended_receives->size(), 1u);
        received = ended_receives->front();
    }

    // Each file under a final name is whole; their relative names and sizes.
    std::map<std::string, std::uint64_t> whole_saved_files() {
        const auto saved = saved_files(receive_dir);
        for (const auto& [name, size] : saved) {
            EXPECT_EQ(e2e::file_difference(folder.path() / "source" / name, receive_dir / name), std::nullopt) << name;
        }
        return saved;
    }

    // Both sides recorded the failed transfer in their history.
    void check_history() {
        const auto sent_records = history_records(sender->state().history_path);
        ASSERT_EQ(sent_records.size(), 1u);
        EXPECT_FALSE(sent_records[0].at("ok").get<bool>());
        EXPECT_EQ(sent_records[0].at("message"), sent.message);
        const auto received_records =
            history_records(receiver_folder / "pc" / "local" / app::product_folder_name / app::history_file_name);
        ASSERT_EQ(received_records.size(), 1u);
        EXPECT_FALSE(received_records[0].at("ok").get<bool>());
        EXPECT_EQ(received_records[0].at("message"), received.message);
    }

    TestFolder folder;
    std::filesystem::path receiver_folder = folder.path() / "receiver";
    std::filesystem::path receive_dir = receiver_folder / "pc" / "received";
    std::filesystem::path album = folder.path() / "source" / "album";
    std::optional<SmallDisk> disk;
    std::expected<log::LogWriterGuard, log::LoggingError> logging;
    std::optional<e2e::TestServers> servers;
    e2e::PcWorld world{4, folder.path() / "world"};
    e2e::TestPc* sender = nullptr;
    std::optional<e2e::PcProcess> receiver;
    app::Job sent;
    e2e::EndedJob received;
};

TEST_F(FullDisk, FilesThatFitAreSavedAndTheRestReportedNotSaved) {
    start(fmt::format("size={}", disk_size));
    if (IsSkipped() || HasFatalFailure()) return;
    // The first three fit on the 4 MiB disk; the fourth fills it and keeps its partial file for a later
    // resume, after which an empty file still fits and the last one does not.
    send_album({
        {"1-first.bin", 1'200'000},
        {"2-small.txt", 10'000},
        {"3-second.bin", 1'500'000},
        {"4-too-big.bin", 3'000'000},
        {"5-empty.txt", 0},
        {"6-after.bin", 20'000},
    });
    if (HasFatalFailure()) return;
    EXPECT_EQ(sent.status, JobStatus::Failed) << e2e::describe(sent);
    EXPECT_EQ(sent.message, fmt::format("2 of 6 files not saved; album/4-too-big.bin: {}", disk_full_text));
    EXPECT_EQ(received.status, "failed");
    EXPECT_EQ(received.message, fmt::format("2 file(s) not saved: {}", disk_full_text));

    const std::map<std::string, std::uint64_t> expected{
        {"album/1-first.bin", 1'200'000},
        {"album/2-small.txt", 10'000},
        {"album/3-second.bin", 1'500'000},
        {"album/5-empty.txt", 0},
    };
    EXPECT_EQ(whole_saved_files(), expected);
    // The file that filled the disk keeps what it got, for a send after space was freed.
    bool kept_prefix = false;
    for (const auto& partial : partial_files(receive_dir)) {
        if (size_of(partial).value_or(0) > 0) kept_prefix = is_prefix_of(partial, album / "4-too-big.bin");
    }
    EXPECT_TRUE(kept_prefix) << "the partial file of 4-too-big.bin is the start of the file";
    check_history();
}

// A disk with room for the data but not for as many files: a file fails where it needs a new one (its
// partial file, its folder or its final name). Which ones fail depends on how far the saving of earlier files
// had got when later ones arrived (at worst none is saved); whichever fail, the others are saved whole, and
// no final name holds a file that is not whole.
TEST_F(FullDisk, FilesBeyondTheDisksFileCountAreReportedNotSaved) {
    // The root, the partial folder, "album" and eight files take eleven; the last name claimed needs a
    // twelfth beside its partial file.
    start(fmt::format("size={},nr_inodes=11", disk_size));
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (int i = 1; i <= 8; ++i) files.emplace_back(fmt::format("{}.bin", i), 20'000 + i);
    send_album(files);
    if (HasFatalFailure()) return;

    const auto saved = whole_saved_files();
    const std::size_t not_saved = files.size() - saved.size();
    ASSERT_GE(not_saved, 1u);
    EXPECT_EQ(sent.status, JobStatus::Failed) << e2e::describe(sent);
    EXPECT_TRUE(sent.message.starts_with(fmt::format("{} of 8 files not saved; album/", not_saved))) << sent.message;
    EXPECT_TRUE(sent.message.ends_with("No space left on device (os error 28)")) << sent.message;
    EXPECT_EQ(received.status, "failed");
    EXPECT_TRUE(received.message.starts_with(fmt::format("{} file(s) not saved: ", not_saved))) << received.message;
    EXPECT_TRUE(received.message.ends_with("No space left on device (os error 28)")) << received.message;
    check_history();
    std::printf("saved %zu of 8; the receiver's job: %s\n", saved.size(), received.message.c_str());
}

}  // namespace
}  // namespace brivel::faults
