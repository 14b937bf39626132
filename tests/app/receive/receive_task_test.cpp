// The receive task end to end: a real signaling server, the real connection and sign-in from a second
// application state, and hand-made transfer messages from the sending side.
#include <sys/resource.h>

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brivel/app/receive/incoming_session.hpp"
#include "brivel/app/receive/incoming_slot.hpp"
#include "brivel/app/signaling/signaling_events.hpp"
#include "brivel/log/panic.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/backoff.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/security/spake2.hpp"
#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transport/candidates.hpp"
#include "brivel/transport/outgoing_connection.hpp"
#include "brivel/transport/stun.hpp"
#include "receive_test_support.hpp"

namespace brivel::app::receive_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using transport::FinalReport;
using transport::OfferAccepted;
using transport::TransferRefused;
using transport::UnsavedFile;

constexpr std::string_view out_of_order_message =
    "interrupted: unexpected data from the other PC: data out of order. It will continue if sent again.";

// A limit that a test waits out, long enough that the few messages on loopback that must come before it do,
// however slow the machine.
std::chrono::milliseconds waited_out_limit() {
    return brivel::test::ready_limit(std::chrono::seconds(3));
}

class ReceiveTask : public ::testing::Test {
protected:
    std::shared_ptr<log::MemorySink> log_ = capture_log();
    ReceivePair pair_;

    std::vector<log::Record> failures() { return records_with(*log_, incoming_failed_message); }

    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& record : log_->records()) std::cerr << log::format_line(record) << "\n";
    }
};

template <typename T>
const T& as(const std::optional<transport::SessionMessage>& message) {
    static const T empty{};
    if (!message || !std::holds_alternative<T>(*message)) {
        ADD_FAILURE() << "unexpected message " << (message ? static_cast<int>(message->index()) : -1);
        return empty;
    }
    return std::get<T>(*message);
}

TEST_F(ReceiveTask, FolderOfFilesIsReceivedVerifiedAndRecorded) {
    const std::vector<OutgoingFile> files = {
        {"docs/a.txt", pattern_bytes(1000)},
        {"docs/sub/b.bin", pattern_bytes(200'000, 7)},
        {"empty.txt", {}},
    };
    // Control characters are dropped before the name is cut to 64 characters.
    const std::string sender_name =
        "\x01"
        "Office\x7f" +
        std::string(100, 'x');
    const auto started = std::chrono::steady_clock::now();
    const auto replies = pair_.transfer(offer_of(sender_name, files), files);
    pair_.wait_for_receive_end();
    const auto took = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    EXPECT_EQ(as<OfferAccepted>(replies.answer).resume_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_TRUE(as<FinalReport>(replies.report).not_saved.empty());
    for (const auto& file : files) EXPECT_EQ(read_file(pair_.inbox() / file.name), file.data) << file.name;
    EXPECT_TRUE(std::filesystem::is_empty(pair_.partial_folder()));

    const auto jobs = pair_.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const Job& job = jobs[0];
    EXPECT_TRUE(job.incoming);
    EXPECT_EQ(job.status, JobStatus::Done);
    EXPECT_EQ(job.message, "Received and verified");
    EXPECT_EQ(job.title, "docs/a.txt and 2 more");
    EXPECT_EQ(job.peer_id, pair_.sender_id());
    EXPECT_EQ(job.peer_name, "Office" + std::string(58, 'x'));
    EXPECT_EQ(job.done, 201'000u);
    EXPECT_EQ(job.total, 201'000u);
    EXPECT_EQ(job.bytes_per_second, 0u);

    const auto history = pair_.history();
    ASSERT_EQ(history.size(), 1u);
    const TransferRecord& record = history[0];
    EXPECT_EQ(record.peer_device_id, pair_.sender_id());
    EXPECT_EQ(record.peer_name, job.peer_name);
    EXPECT_FALSE(record.sent);
    EXPECT_EQ(record.files, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.bin", "empty.txt"}));
    EXPECT_EQ(record.file_count, 3u);
    EXPECT_EQ(record.bytes, 201'000u);
    EXPECT_TRUE(record.ok);
    EXPECT_EQ(record.message, "Received and verified");
    EXPECT_EQ(record.folder, pair_.inbox().string());
    EXPECT_EQ(record.signature_hex.size(), 128u);
    // The receive took part of the time measured here; its whole seconds may straddle one more.
    EXPECT_LE(record.duration_secs, static_cast<std::uint64_t>(took.count()) + 1);

    EXPECT_EQ(pair_.toast().shown(), (std::vector<std::uint64_t>{job.id}));
    EXPECT_TRUE(failures().empty());
}

TEST_F(ReceiveTask, SavedPlaceNameIsTheJobsPeerName) {
    **pair_.receiver().places.list.lock() = {Place{pair_.sender_id(), "Front desk"}};
    const std::vector<OutgoingFile> files = {{"a.txt", pattern_bytes(10)}};
    pair_.transfer(offer_of("Someone", files), files);
    pair_.wait_for_receive_end();
    ASSERT_EQ(pair_.jobs().size(), 1u);
    EXPECT_EQ(pair_.jobs()[0].peer_name, "Front desk");
    EXPECT_EQ(pair_.jobs()[0].title, "a.txt");
}

// A kept partial file is hashed again from its first byte, so a damaged kept part is caught at the end; one
// older than 7 days is removed before planning, so the file starts again from nothing.
TEST_F(ReceiveTask, ResumesFromTheKeptPartOfAPartialFile) {
    struct Case {
        const char* what;
        std::size_t kept;
        bool damage_kept_part;
        std::chrono::hours age;
        std::uint64_t expected_offset;
        bool saved;
    };
    const auto file_data = pattern_bytes(300'000, 3);
    const Case cases[] = {
        {"fresh kept part", 100'000, false, std::chrono::hours(1), 100'000, true},
        {"whole file kept", 300'000, false, std::chrono::hours(0), 300'000, true},
        {"damaged kept part", 100'000, true, std::chrono::hours(0), 100'000, false},
        {"kept part older than 7 days", 100'000, false, std::chrono::hours(24 * 7 + 1), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fmt::format("resume/{}.bin", c.what);
        const std::vector<OutgoingFile> files = {{name, file_data}};
        const auto offer = offer_of("Sender", files);
        const auto partial = pair_.partial_folder() / partial_name(pair_.sender_id(), offer.files[0]);
        auto kept = std::vector<std::uint8_t>(file_data.begin(), file_data.begin() + c.kept);
        if (c.damage_kept_part) kept[10] ^= 0xFF;
        write_file(partial, kept);
        std::filesystem::last_write_time(partial, std::filesystem::file_time_type::clock::now() - c.age);

        const auto replies = pair_.transfer(offer, files);
        pair_.wait_for_receive_end();

        EXPECT_EQ(as<OfferAccepted>(replies.answer).resume_offsets, (std::vector<std::uint64_t>{c.expected_offset}));
        const auto& report = as<FinalReport>(replies.report);
        if (c.saved) {
            EXPECT_TRUE(report.not_saved.empty());
            EXPECT_EQ(read_file(pair_.inbox() / name), file_data);
        } else {
            EXPECT_EQ(report.not_saved, (std::vector<UnsavedFile>{{0, std::string(transfer::arrived_damaged_text)}}));
            EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / name));
        }
        EXPECT_FALSE(std::filesystem::exists(partial));
    }
}

TEST_F(ReceiveTask, HostileOffersAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::vector<transport::OfferedFile> files;
        std::string reason;
    };
    std::vector<transport::OfferedFile> too_many(10'001, transport::OfferedFile{"f.txt", 1, {}});
    const Case cases[] = {
        {"name leaving the folder",
         {{"ok.txt", 1, {}}, {"../evil.txt", 1, {}}},
         "unexpected data from the other PC: unsafe file path"},
        {"absolute name", {{"/etc/evil", 1, {}}}, "unexpected data from the other PC: unsafe file path"},
        {"partial folder as destination",
         {{".brivel-partial/x", 1, {}}},
         "unexpected data from the other PC: unsafe file path"},
        {"no files", {}, "unexpected data from the other PC: bad number of files"},
        {"10,001 files", too_many, "unexpected data from the other PC: bad number of files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        const auto replies = pair_.transfer(transport::Offer{"Sender", c.files}, {});
        pair_.wait_for_receive_end();
        EXPECT_EQ(as<TransferRefused>(replies.answer).reason, c.reason);
        const auto warned = failures();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(field(warned[0], "from"), std::to_string(pair_.sender_id()));
        EXPECT_EQ(field(warned[0], "error"), c.reason);
    }
    EXPECT_TRUE(pair_.jobs().empty());
    EXPECT_TRUE(pair_.history().empty());
    EXPECT_TRUE(pair_.toast().shown().empty());
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox().parent_path() / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "ok.txt"));
}

// The sending side's misplaced chunk, after the first file's first chunk.
struct Misplaced {
    const char* what;
    transport::FileChunk chunk;
};

asio::awaitable<void> send_misplaced(std::shared_ptr<transport::SessionTransport> session, transport::Offer offer,
                                     std::vector<std::uint8_t> first_data, transport::FileChunk bad) {
    co_await send(*session, offer);
    auto answer = co_await next_message(*session);
    EXPECT_TRUE(std::holds_alternative<OfferAccepted>(answer));
    co_await send_chunks(*session, 0, std::vector<std::uint8_t>(first_data.begin(), first_data.begin() + 100), 0);
    co_await send(*session, std::move(bad));
    // Nothing more comes back: the receiving side gives up and drops the session.
    co_await transport::wait_session_closed(*session);
}

TEST_F(ReceiveTask, MisplacedChunkInterruptsTheTransfer) {
    const std::vector<OutgoingFile> files = {{"one.bin", pattern_bytes(1000)}, {"two.bin", pattern_bytes(500)}};
    const Misplaced cases[] = {
        {"chunk of the next file", {1, 0, {1, 2, 3}}},
        {"chunk at a wrong offset", {0, 101, {1, 2, 3}}},
        {"empty chunk", {0, 100, {}}},
        {"chunk past the file's end", {0, 100, std::vector<std::uint8_t>(901, 1)}},
    };
    std::size_t round = 0;
    for (const Misplaced& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        auto peer = pair_.connect();
        run(send_misplaced(peer.transport, offer_of("Sender", files), files[0].data, c.chunk));
        pair_.wait_for_receive_end();
        ++round;

        const auto jobs = pair_.jobs();
        ASSERT_EQ(jobs.size(), round);
        const Job& job = jobs[0];  // the newest
        EXPECT_EQ(job.status, JobStatus::Failed);
        EXPECT_EQ(job.message, out_of_order_message);
        EXPECT_EQ(job.title, "2 files");
        const auto history = pair_.history();
        ASSERT_EQ(history.size(), round);
        const TransferRecord& record = history.back();
        EXPECT_FALSE(record.ok);
        EXPECT_EQ(record.message, out_of_order_message);
        EXPECT_EQ(record.files, (std::vector<std::string>{"2 files"}));
        EXPECT_EQ(record.file_count, 0u);
        EXPECT_EQ(record.bytes, 1500u);
        const auto warned = failures();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(field(warned[0], "error"), "unexpected data from the other PC: data out of order");
        // The bytes written so far are kept for a later resume.
        const auto partial = pair_.partial_folder() / partial_name(pair_.sender_id(), offered(files[0]));
        EXPECT_EQ(std::filesystem::file_size(partial), 100u);
    }
    EXPECT_TRUE(pair_.toast().shown().empty());
}

asio::awaitable<void> send_part_and_stall(std::shared_ptr<transport::SessionTransport> session, transport::Offer offer,
                                          std::vector<std::uint8_t> data) {
    co_await send(*session, offer);
    co_await next_message(*session);
    co_await send_chunks(*session, 0, std::vector<std::uint8_t>(data.begin(), data.begin() + 300), 0, 100);
    co_await transport::wait_session_closed(*session);
}

TEST_F(ReceiveTask, SenderThatStopsSendingInterruptsTheTransfer) {
    pair_.handle().receive.chunk = waited_out_limit();
    const std::vector<OutgoingFile> files = {{"slow.bin", pattern_bytes(1000)}};
    auto peer = pair_.connect();
    run(send_part_and_stall(peer.transport, offer_of("Sender", files), files[0].data));
    pair_.wait_for_receive_end();

    const auto jobs = pair_.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JobStatus::Failed);
    EXPECT_EQ(jobs[0].message, "interrupted: the other PC stopped responding. It will continue if sent again.");
    const auto history = pair_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].files, (std::vector<std::string>{"slow.bin"}));
    EXPECT_EQ(history[0].bytes, 1000u);
    EXPECT_TRUE(pair_.toast().shown().empty());
}

asio::awaitable<void> send_part_and_cancel(std::shared_ptr<transport::SessionTransport> session, transport::Offer offer,
                                           std::vector<std::uint8_t> data) {
    co_await send(*session, offer);
    co_await next_message(*session);
    co_await send_chunks(*session, 0, std::vector<std::uint8_t>(data.begin(), data.begin() + 300), 0, 100);
    // A cancelled send drops its session, which closes the connection with code 0 and no reason.
    session->connection().close(0, "");
    co_await transport::wait_session_closed(*session);
}

// What the receiving PC shows and logs when the sender cancels: the close names no empty reason, and the log
// writes each cause once.
TEST_F(ReceiveTask, SendersCancelInterruptsTheTransferWithAPlainText) {
    const std::vector<OutgoingFile> files = {{"cancelled.bin", pattern_bytes(1000)}};
    auto peer = pair_.connect();
    run(send_part_and_cancel(peer.transport, offer_of("Sender", files), files[0].data));
    pair_.wait_for_receive_end();

    const std::string cause = "connection lost: QUIC read failed: closed by peer (code 0)";
    const auto jobs = pair_.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JobStatus::Failed);
    EXPECT_EQ(jobs[0].message, "interrupted: " + cause + ". It will continue if sent again.");
    const auto history = pair_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].message, jobs[0].message);
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"), cause);
}

// A sender killed again and again while it offers the same file leaves a receive behind each time, each one
// waiting for the partial file that the one before holds. Taking the file in turn, each would hold it for a
// whole chunk limit before noticing that nothing comes, together longer than the live receive waits for it;
// the newest receive claims the file, so it waits only for the one that holds it.
TEST_F(ReceiveTask, ReceivesLeftBehindByARestartedSenderLeaveTheFileToTheNewest) {
    // Also the limit of the live receive's own chunks, so not too short for a slow machine.
    const auto chunk_limit = waited_out_limit();
    pair_.handle().receive.chunk = chunk_limit;
    const std::vector<OutgoingFile> files = {{"again.bin", pattern_bytes(200'000, 5)}};
    const auto offer = offer_of("Sender", files);
    std::vector<PeerSession> left_behind;
    for (int i = 0; i < 6; ++i) {
        left_behind.push_back(pair_.connect());
        run(send(*left_behind.back().transport, offer));
    }

    const auto started = std::chrono::steady_clock::now();
    const auto replies = pair_.transfer(offer, files);
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(as<OfferAccepted>(replies.answer).resume_offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(as<FinalReport>(replies.report).not_saved.empty());
    EXPECT_EQ(read_file(pair_.inbox() / "again.bin"), files[0].data);
    EXPECT_LT(waited, 2 * chunk_limit + brivel::test::ready_limit(std::chrono::seconds(2)));
    left_behind.clear();
    pair_.wait_for_receive_end();
    EXPECT_TRUE(std::filesystem::is_empty(pair_.partial_folder()));
}

TEST_F(ReceiveTask, DamagedFileIsNotSavedAndTheOthersAre) {
    std::vector<OutgoingFile> files = {{"bad.txt", pattern_bytes(5000)}, {"good.txt", pattern_bytes(7000, 9)}};
    auto offer = offer_of("Sender", files);
    offer.files[0].sha256[0] ^= 0xFF;  // the data will not match the announced digest
    const auto replies = pair_.transfer(offer, files);
    pair_.wait_for_receive_end();

    const std::string damaged(transfer::arrived_damaged_text);
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved, (std::vector<UnsavedFile>{{0, damaged}}));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "bad.txt"));
    EXPECT_EQ(read_file(pair_.inbox() / "good.txt"), files[1].data);

    const auto jobs = pair_.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JobStatus::Failed);
    EXPECT_EQ(jobs[0].message, "1 file(s) not saved: " + damaged);
    EXPECT_EQ(jobs[0].done, 12'000u);
    const auto history = pair_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].ok);
    EXPECT_EQ(history[0].file_count, 2u);
    EXPECT_EQ(history[0].message, jobs[0].message);
    // A completed receive opens the window even with files not saved.
    EXPECT_EQ(pair_.toast().shown(), (std::vector<std::uint64_t>{jobs[0].id}));
}

TEST_F(ReceiveTask, DestinationThatCannotBeCreatedLosesOnlyThatFile) {
    // A file stands where the first file's folder would go.
    write_file(pair_.inbox() / "blocked", std::vector<std::uint8_t>{1});
    const std::vector<OutgoingFile> files = {{"blocked/a.txt", pattern_bytes(100)}, {"b.txt", pattern_bytes(200)}};
    const auto replies = pair_.transfer(offer_of("Sender", files), files);
    pair_.wait_for_receive_end();

    const auto& not_saved = as<FinalReport>(replies.report).not_saved;
    ASSERT_EQ(not_saved.size(), 1u);
    EXPECT_EQ(not_saved[0].index, 0u);
    EXPECT_THAT(not_saved[0].reason, ::testing::StartsWith("cannot create folder: "));
    EXPECT_EQ(read_file(pair_.inbox() / "b.txt"), files[1].data);
    EXPECT_EQ(pair_.jobs()[0].message, "1 file(s) not saved: " + not_saved[0].reason);
}

// Links that someone put into the receive folder lead outside it: a file offered through one is not saved (the
// other files are), and an offer whose partial folder is a link is refused before anything is written.
TEST_F(ReceiveTask, LinksInTheReceiveFolderAreNotFollowed) {
    const signaling::test::ScratchFolder outside;
    std::filesystem::create_directories(pair_.inbox());
    std::filesystem::create_directory_symlink(outside.path(), pair_.inbox() / "link");
    const std::vector<OutgoingFile> files = {{"link/x.txt", pattern_bytes(100)}, {"y.txt", pattern_bytes(200)}};
    const auto replies = pair_.transfer(offer_of("Sender", files), files);
    pair_.wait_for_receive_end();
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved,
              (std::vector<UnsavedFile>{{0, "cannot create folder: link is a symbolic link"}}));
    EXPECT_EQ(read_file(pair_.inbox() / "y.txt"), files[1].data);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

    std::filesystem::remove_all(pair_.partial_folder());
    std::filesystem::create_directory_symlink(outside.path(), pair_.partial_folder());
    const std::vector<OutgoingFile> more = {{"z.txt", pattern_bytes(300)}};
    const auto refused = pair_.transfer(offer_of("Sender", more), more);
    pair_.wait_for_receive_end();
    EXPECT_EQ(as<TransferRefused>(refused.answer).reason,
              "cannot use the receive folder: .brivel-partial is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "z.txt"));
}

// Limits the size of files this process may write while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

TEST_F(ReceiveTask, WriteErrorKeepsTakingTheFilesChunksAndTheNextFileIsSaved) {
    const std::vector<OutgoingFile> files = {{"big.bin", pattern_bytes(400'000)}, {"small.txt", pattern_bytes(100)}};
    TransferReplies replies;
    {
        FileSizeLimit limit(150'000);
        replies = pair_.transfer(offer_of("Sender", files), files);
        pair_.wait_for_receive_end();
    }
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved,
              (std::vector<UnsavedFile>{{0, "cannot write: File too large (os error 27)"}}));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "big.bin"));
    EXPECT_EQ(read_file(pair_.inbox() / "small.txt"), files[1].data);
    EXPECT_EQ(pair_.jobs()[0].done, 400'100u);
}

// Large files are written and hashed beside the receiving task; what ends such a file in its middle ends it
// exactly as it ends a small one, and the partial file holds every chunk accepted before, and nothing after.
constexpr std::size_t large_file_size = 3 * 1024 * 1024;
constexpr std::size_t chunks_before_trouble = 20;
constexpr std::size_t bytes_before_trouble = chunks_before_trouble * 65'536;

TEST_F(ReceiveTask, WriteErrorInTheMiddleOfALargeFileWritesNoLaterChunk) {
    const std::vector<OutgoingFile> files = {{"large.bin", pattern_bytes(large_file_size)},
                                             {"small.txt", pattern_bytes(100)}};
    constexpr rlim_t limit = 1'500'000;  // inside the 23rd chunk
    TransferReplies replies;
    {
        FileSizeLimit lowered(limit);
        replies = pair_.transfer(offer_of("Sender", files), files);
        pair_.wait_for_receive_end();
    }
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved,
              (std::vector<UnsavedFile>{{0, "cannot write: File too large (os error 27)"}}));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "large.bin"));
    EXPECT_EQ(read_file(pair_.inbox() / "small.txt"), files[1].data);
    const auto partial = pair_.partial_folder() / partial_name(pair_.sender_id(), offered(files[0]));
    EXPECT_EQ(std::filesystem::file_size(partial), limit);
    EXPECT_EQ(pair_.jobs()[0].done, large_file_size + 100);
}

TEST_F(ReceiveTask, DamagedLargeFileIsNotSavedAndTheNextIsSaved) {
    const std::vector<OutgoingFile> files = {{"large.bin", pattern_bytes(large_file_size)},
                                             {"small.txt", pattern_bytes(100)}};
    auto offer = offer_of("Sender", files);
    offer.files[0].sha256[31] ^= 0x01;
    const auto replies = pair_.transfer(offer, files);
    pair_.wait_for_receive_end();
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved,
              (std::vector<UnsavedFile>{{0, std::string(transfer::arrived_damaged_text)}}));
    EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / "large.bin"));
    EXPECT_FALSE(std::filesystem::exists(pair_.partial_folder() / partial_name(pair_.sender_id(), offer.files[0])));
    EXPECT_EQ(read_file(pair_.inbox() / "small.txt"), files[1].data);
}

asio::awaitable<void> send_large_part_then(std::shared_ptr<transport::SessionTransport> session, transport::Offer offer,
                                           std::vector<std::uint8_t> data,
                                           std::optional<transport::SessionMessage> bad) {
    co_await send(*session, offer);
    co_await next_message(*session);
    co_await send_chunks(*session, 0, std::vector<std::uint8_t>(data.begin(), data.begin() + bytes_before_trouble), 0);
    if (bad) co_await send(*session, std::move(*bad));
    // Nothing more comes back: the receiving side gives up and drops the session.
    co_await transport::wait_session_closed(*session);
}

TEST_F(ReceiveTask, LargeFileInterruptedInItsMiddleKeepsEveryChunkBefore) {
    struct Case {
        const char* what;
        std::optional<transport::SessionMessage> bad;
        std::string_view message;
    };
    const Case cases[] = {
        {"chunk at a wrong offset", transport::FileChunk{0, bytes_before_trouble + 1, {1, 2, 3}}, out_of_order_message},
        {"chunk of the next file", transport::FileChunk{1, 0, {1, 2, 3}}, out_of_order_message},
        {"message other than a chunk", transport::CheckOnly{}, out_of_order_message},
        {"sender that stops sending", std::nullopt,
         "interrupted: the other PC stopped responding. It will continue if sent again."},
    };
    std::size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the sender that stops waits out the chunk limit; a wrong message ends the transfer at once.
        pair_.handle().receive.chunk = c.bad ? quick_receive_timings().chunk : waited_out_limit();
        // A file of its own each time: the same file offered again would resume from the bytes kept before.
        const std::vector<OutgoingFile> files = {
            {fmt::format("large{}.bin", round), pattern_bytes(large_file_size, static_cast<std::uint8_t>(round))},
            {"two.bin", pattern_bytes(500)}};
        auto peer = pair_.connect();
        run(send_large_part_then(peer.transport, offer_of("Sender", files), files[0].data, c.bad));
        pair_.wait_for_receive_end();
        ++round;
        const auto jobs = pair_.jobs();
        ASSERT_EQ(jobs.size(), round);
        EXPECT_EQ(jobs[0].status, JobStatus::Failed);
        EXPECT_EQ(jobs[0].message, c.message);
        const auto partial = pair_.partial_folder() / partial_name(pair_.sender_id(), offered(files[0]));
        EXPECT_EQ(read_file(partial),
                  std::vector<std::uint8_t>(files[0].data.begin(), files[0].data.begin() + bytes_before_trouble));
        EXPECT_FALSE(std::filesystem::exists(pair_.inbox() / files[0].name));
    }
}

// Files are saved while the next ones arrive; the report still lists the files not saved in file order.
TEST_F(ReceiveTask, ManyFilesNotSavedAreReportedInFileOrderAndTheOthersAreSaved) {
    std::vector<OutgoingFile> files;
    std::vector<UnsavedFile> expected;
    for (std::uint32_t index = 0; index < 40; ++index) {
        const bool too_big = index % 3 == 0;
        files.push_back({fmt::format("file {}.bin", index), pattern_bytes(too_big ? 200'000 : 1'000 + index)});
        if (too_big) expected.push_back({index, "cannot write: File too large (os error 27)"});
    }
    TransferReplies replies;
    {
        FileSizeLimit limit(150'000);
        replies = pair_.transfer(offer_of("Sender", files), files);
        pair_.wait_for_receive_end();
    }
    EXPECT_EQ(as<FinalReport>(replies.report).not_saved, expected);
    for (std::uint32_t index = 0; index < files.size(); ++index) {
        const auto saved = pair_.inbox() / files[index].name;
        if (index % 3 == 0) {
            EXPECT_FALSE(std::filesystem::exists(saved)) << saved;
        } else {
            EXPECT_EQ(read_file(saved), files[index].data) << saved;
        }
    }
}

// Files are verified side by side, but names are claimed in file order: of two files with the same name, the
// earlier one keeps the plain name even when the later one, much smaller, is verified first.
TEST_F(ReceiveTask, FilesWithTheSameNameAreNumberedInFileOrder) {
    std::vector<OutgoingFile> files;
    for (int round = 1; round <= 3; ++round) {
        files.push_back({fmt::format("round {}/report.pdf", round), pattern_bytes(16 * 1024 * 1024, 5)});
        files.push_back({fmt::format("round {}/report.pdf", round), pattern_bytes(10, 6)});
    }
    const auto replies = pair_.transfer(offer_of("Sender", files), files);
    pair_.wait_for_receive_end();

    EXPECT_TRUE(as<FinalReport>(replies.report).not_saved.empty());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const auto folder = pair_.inbox() / fmt::format("round {}", round);
        EXPECT_EQ(std::filesystem::file_size(folder / "report.pdf"), 16u * 1024 * 1024);
        EXPECT_EQ(std::filesystem::file_size(folder / "report (1).pdf"), 10u);
    }
}

// A panic once the job exists (here: an exception out of a file's saving on the blocking pool) ends the task
// like an interruption: the job fails with the panic's text, the history records it, the panic is logged.
TEST_F(ReceiveTask, PanicWhileSavingFailsTheJobWithThePanicsText) {
    pair_.handle().fault_hook = [](FaultPoint point) {
        if (point == FaultPoint::saving_file) throw std::runtime_error("disk driver exploded");
    };
    const std::vector<OutgoingFile> files = {{"a.txt", pattern_bytes(1000)}, {"b.txt", pattern_bytes(2000)}};
    const auto replies = pair_.transfer(offer_of("Sender", files), files);
    pair_.wait_for_receive_end();

    EXPECT_FALSE(replies.report && std::holds_alternative<FinalReport>(*replies.report));
    const std::string message = "task panicked: disk driver exploded";
    const auto jobs = pair_.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JobStatus::Failed);
    EXPECT_EQ(jobs[0].message, message);
    EXPECT_EQ(jobs[0].bytes_per_second, 0u);
    const auto history = pair_.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].ok);
    EXPECT_EQ(history[0].message, message);
    EXPECT_TRUE(pair_.toast().shown().empty());
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(field(failures()[0], "error"), message);
    const auto panics = records_with(*log_, log::panic_message);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_THAT(field(panics[0], "info"), ::testing::HasSubstr("disk driver exploded"));
}

asio::awaitable<transport::SessionMessage> check_number(std::shared_ptr<transport::SessionTransport> session) {
    auto asking = send(*session, transport::CheckOnly{});
    co_await std::move(asking);
    auto answer = co_await next_message(*session);
    transport::close_connection_done(session->connection());
    co_return answer;
}

TEST_F(ReceiveTask, NumberCheckIsConfirmedAndLeavesNothing) {
    auto peer = pair_.connect();
    const auto answer = run(check_number(peer.transport));
    pair_.wait_for_receive_end();
    EXPECT_TRUE(std::holds_alternative<transport::CheckConfirmed>(answer));
    EXPECT_TRUE(pair_.jobs().empty());
    EXPECT_FALSE(std::filesystem::exists(pair_.receiver().history_path));
    EXPECT_TRUE(pair_.toast().shown().empty());
    EXPECT_TRUE(failures().empty());
}

TEST_F(ReceiveTask, FirstMessageOtherThanAnOfferEndsTheTask) {
    auto peer = pair_.connect();
    run(send(*peer.transport, transport::FinalReport{}));
    pair_.wait_for_receive_end();
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"), "unexpected data from the other PC: expected an offer");
    EXPECT_TRUE(pair_.jobs().empty());
}

TEST_F(ReceiveTask, NinthOfferIsDeclinedUntilASlotIsFree) {
    // Held by other callers, two each, so that the sender's own share plays no part.
    std::vector<IncomingSlot> held;
    for (std::uint32_t i = 0; i < max_incoming_slots; ++i) {
        held.push_back(*IncomingSlot::take(pair_.receiver().active_incoming, 1000 + i / max_incoming_slots_per_caller));
    }

    auto refused = pair_.try_connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, transfer::FailureKind::Retry);
    ASSERT_TRUE(wait_until([&] { return failures().size() == 1; }));
    EXPECT_EQ(field(failures()[0], "error"), "too many connections at once");
    EXPECT_EQ(pair_.receiver().active_incoming.held(), max_incoming_slots);

    // The server's answer to the refused attempt's late candidates must not reach the next attempt.
    run(signaling::test::pause_for(std::chrono::milliseconds(200)));
    held.pop_back();
    auto peer = pair_.connect();
    EXPECT_EQ(pair_.receiver().active_incoming.held(), max_incoming_slots);
    const auto answer = run(check_number(peer.transport));
    EXPECT_TRUE(std::holds_alternative<transport::CheckConfirmed>(answer));
    ASSERT_TRUE(wait_until([&] { return pair_.receiver().active_incoming.held() == max_incoming_slots - 1; }));
    held.clear();
}

TEST_F(ReceiveTask, WrongNumberCountsAgainstTheSenderAndLocksItOutForAWhile) {
    auto wrong = pair_.try_connect("00000000");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), (transfer::TransferFailure{transfer::FailureKind::Fail, std::string(wrong_pin_text)}));
    pair_.wait_for_receive_end();
    EXPECT_EQ((*pair_.receiver().sign_in_window.lock())->attempts.size(), 1u);

    // Within a second of the failure (the receiving side's clock stands still) the sender must wait; the
    // refusal is counted nowhere.
    auto locked = pair_.try_connect();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, transfer::FailureKind::Retry);
    EXPECT_EQ(locked.error().text, "too many failed attempts; locked out for 1s");
    pair_.wait_for_receive_end();
    EXPECT_EQ((*pair_.receiver().sign_in_window.lock())->attempts.size(), 1u);

    // Once the wait is over the right number signs in, and the sender's record is cleared.
    pair_.receiver_clock().advance(std::chrono::seconds(1));
    auto peer = pair_.connect();
    run(check_number(peer.transport));
    pair_.wait_for_receive_end();
    auto backoff = lock_sender_backoff(pair_.receiver());
    ASSERT_TRUE(backoff);
    EXPECT_TRUE(backoff->check(pair_.sender_id()));
    EXPECT_EQ((*pair_.receiver().sign_in_window.lock())->attempts.size(), 1u);  // only the failed attempt
}

// How far a sending side played by hand goes before it falls silent.
enum class SenderStop {
    after_route,       // the server has handed out both routes; no connection is made
    after_pake_start,  // connected, the first sign-in message sent and answered; the sign-in is never finished
};

// The sending side's road by hand, as far as `stop`; then it stays silent until the receiving side drops the
// session (at most 10 s, scaled). What it saw last.
asio::awaitable<std::string> reach_partly(AppState* state, const SignalingApp* app, std::uint64_t target,
                                          std::string number, SenderStop stop) {
    auto ensuring = ensure_signaling(*state, *app);
    auto client = co_await std::move(ensuring);
    if (!client) co_return "no signaling";
    auto gathering = transport::gather_candidates(transport::stun_servers_from_env());
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return "no candidates";
    auto events = subscribe(**client);
    // The requests outlive the sends, which keep a reference to them.
    const signaling::SignalingRequest ask = signaling::DurezudTo{target};
    auto asking = signaling_send(**client, ask);
    co_await std::move(asking);

    std::optional<std::uint64_t> session;
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(std::chrono::seconds(5));
    while (!session) {
        auto next = co_await next_signaling_event(events, deadline);
        if (!next) co_return "no session";
        if (!*next) continue;
        if (const auto* opened = std::get_if<signaling::SessionOpened>(&**next)) session = opened->session;
    }
    const signaling::SignalingRequest offer = signaling::Candidates{*session, gathered->candidates};
    auto offering = signaling_send(**client, offer);
    co_await std::move(offering);
    auto routing = await_peer_route(events, *session, true, brivel::test::ready_limit(std::chrono::seconds(5)));
    auto route = co_await std::move(routing);
    if (!route) co_return "no route";
    if (stop == SenderStop::after_route) co_return "route";

    auto connecting = transport::durezud_outgoing(gathered->endpoint, route->candidates,
                                                  transport::RelayInformation{route->relays, route->token},
                                                  brivel::test::ready_limit(std::chrono::seconds(5)));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return "not connected";
    transport::SessionTransport& peer = **connected;
    const std::span<const std::uint8_t> password(reinterpret_cast<const std::uint8_t*>(number.data()), number.size());
    const auto spake = security::Spake2::start(security::Spake2Side::A, password, "viewer", "host");
    auto starting = send(peer, transport::PakeStart{{spake.message().begin(), spake.message().end()}});
    co_await std::move(starting);
    auto replying = next_message(peer);
    auto reply = co_await std::move(replying);
    if (!std::holds_alternative<transport::PakeReply>(reply)) co_return "no sign-in reply";

    asio::steady_timer limit(co_await asio::this_coro::executor, brivel::test::ready_limit(std::chrono::seconds(10)));
    auto closing = transport::wait_session_closed(peer);
    auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ended = co_await (std::move(closing) || std::move(waiting));
    co_return ended.index() == 0 ? "closed" : "still open";
}

// A sender that never connects once the routes are known: the task gives up after the accept limit.
TEST_F(ReceiveTask, SenderThatNeverConnectsEndsTheTaskAfterTheAcceptLimit) {
    pair_.handle().receive.accept = std::chrono::milliseconds(500);
    EXPECT_EQ(run(reach_partly(&pair_.sender(), &pair_.sender_app(), pair_.receiver_id(), pair_.password(),
                               SenderStop::after_route)),
              "route");
    pair_.wait_for_receive_end();
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"),
              fmt::format("{}: {}", waiting_for_sender_text, transport::TransportError::durezud_failed_text));
    EXPECT_TRUE((*pair_.receiver().sign_in_window.lock())->attempts.empty());
    EXPECT_TRUE(pair_.jobs().empty());
}

// A sender that asks for a session and never sends its candidates (one killed at that moment), while events of
// other sessions keep coming more often than the wait for each event: the task gives up after the whole limit
// for the route, and its slot is free again while those events still come, rather than once they stop. The wait
// for each event is longer than the whole limit, so nothing but the whole limit ends the task, and the test sees
// the slot taken before the events begin, however late it looks.
TEST_F(ReceiveTask, SenderThatNeverSendsItsRouteEndsTheTaskWhileOtherEventsKeepComing) {
    const auto route_whole = brivel::test::ready_limit(std::chrono::seconds(3));
    pair_.handle().receive.route_whole = route_whole;
    pair_.handle().receive.route_event = 2 * route_whole;
    const bool freed_while_events_came = run(
        [this]() -> asio::awaitable<bool> {
            auto ensuring = ensure_signaling(pair_.sender(), pair_.sender_app());
            auto sender = co_await std::move(ensuring);
            if (!sender) co_return false;
            const signaling::SignalingRequest ask = signaling::DurezudTo{pair_.receiver_id()};
            auto asking = signaling_send(**sender, ask);
            co_await std::move(asking);
            const auto taken_limit =
                std::chrono::steady_clock::now() + brivel::test::ready_limit(std::chrono::seconds(10));
            while (pair_.receiver().active_incoming.held() == 0) {
                if (std::chrono::steady_clock::now() > taken_limit) {
                    ADD_FAILURE() << "the receiving PC never took a slot for the session";
                    co_return false;
                }
                co_await signaling::test::pause_for(std::chrono::milliseconds(10));
            }

            // The receiver's own requests about PCs that are offline: each answer is an event of no session.
            const auto receiver = current_signaling_connection(pair_.receiver());
            if (!receiver) co_return false;
            const auto limit = std::chrono::steady_clock::now() + brivel::test::ready_limit(std::chrono::seconds(30));
            for (std::uint64_t offline = 900'000'001; std::chrono::steady_clock::now() < limit; ++offline) {
                if (pair_.receiver().active_incoming.held() == 0) co_return true;
                const signaling::SignalingRequest other = signaling::DurezudTo{offline};
                auto sending = signaling_send(*receiver, other);
                co_await std::move(sending);
                co_await signaling::test::pause_for(std::chrono::milliseconds(400));
            }
            co_return false;
        }(),
        std::chrono::seconds(60));
    EXPECT_TRUE(freed_while_events_came);
    pair_.wait_for_receive_end();
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"), server_timed_out_text);
}

// A sender that starts signing in and never finishes: the task gives up after the sign-in limit, drops the
// session, and the attempt counts against the sender and in the sign-in window.
TEST_F(ReceiveTask, SenderThatNeverFinishesSigningInIsDroppedAndCounted) {
    // The limit also covers the first exchange of the sign-in, which the sender does finish.
    pair_.handle().receive.sign_in = waited_out_limit();
    EXPECT_EQ(run(reach_partly(&pair_.sender(), &pair_.sender_app(), pair_.receiver_id(), pair_.password(),
                               SenderStop::after_pake_start)),
              "closed");
    pair_.wait_for_receive_end();
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"), sender_sign_in_unfinished_text);
    EXPECT_EQ((*pair_.receiver().sign_in_window.lock())->attempts.size(), 1u);
    auto backoff = lock_sender_backoff(pair_.receiver());
    ASSERT_TRUE(backoff);
    EXPECT_FALSE(backoff->check(pair_.sender_id()));
    EXPECT_TRUE(pair_.jobs().empty());
}

// The connection password cannot be read: the task ends before the sign-in, sends the sender nothing and
// counts nothing; the stored password is left for the user to repair, not replaced.
TEST_F(ReceiveTask, UnreadableConnectionPasswordEndsTheTaskWithoutASignIn) {
    const auto stored = platform::secret_file_path(pair_.receiver().secrets.dir, security::permanent_password_key);
    auto blob = read_file(stored);
    ASSERT_FALSE(blob.empty());
    for (auto& byte : blob) byte ^= 0x5A;
    write_file(stored, blob);
    pair_.handle().receive.sign_in = std::chrono::seconds(2);

    auto refused = pair_.try_connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, transfer::FailureKind::Retry);
    pair_.wait_for_receive_end();
    const auto warned = failures();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(field(warned[0], "error"),
                ::testing::StartsWith("secret store I/O failed: secret store error: unprotect failed: "));
    EXPECT_TRUE((*pair_.receiver().sign_in_window.lock())->attempts.empty());
    auto backoff = lock_sender_backoff(pair_.receiver());
    ASSERT_TRUE(backoff);
    EXPECT_TRUE(backoff->check(pair_.sender_id()));
    EXPECT_EQ(read_file(stored), blob);
    EXPECT_TRUE(pair_.jobs().empty());
}

TEST_F(ReceiveTask, FullSignInWindowRefusesEverySender) {
    {
        auto window = pair_.receiver().sign_in_window.lock();
        for (std::uint64_t i = 1; i <= 20; ++i) (*window)->attempts.push_back({pair_.receiver().clock.now(), i});
        (*window)->last_attempt_number = 20;
    }
    pair_.receiver_clock().advance(std::chrono::milliseconds(1500));
    auto refused = pair_.try_connect();
    ASSERT_FALSE(refused);
    // The whole seconds until the oldest attempt, 1.5 s old, turns 600 s old.
    const std::string lockout = "too many failed attempts; locked out for 598s";
    EXPECT_EQ(refused.error().kind, transfer::FailureKind::Retry);
    EXPECT_EQ(refused.error().text, lockout);
    pair_.wait_for_receive_end();
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(field(failures()[0], "error"), lockout);
    EXPECT_EQ((*pair_.receiver().sign_in_window.lock())->attempts.size(), 20u);
}

}  // namespace
}  // namespace brivel::app::receive_test
