// Transfers that cannot go through end to end: a wrong saved number and the back-off after it, an offline
// PC, hostile offers, a receive folder that cannot take some files, and a PC busy with eight senders.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"
#include "brivel/transport/session_transport.hpp"
#include "e2e_fixture.hpp"

namespace brivel::e2e {
namespace {

namespace asio = boost::asio;
using app::JobStatus;

// The time allowed for a job to end, or for a receiver to list its incoming jobs, in each wait of
// these tests.
constexpr auto end_limit = 30s;

// A different number of the same length.
std::string wrong_number(std::string number) {
    // Only the last digit changes, so the length stays and the number is wrong: "12345678" becomes
    // "12345679", and a last '9' wraps to '0' instead of becoming the character after it.
    number.back() = number.back() == '9' ? '0' : static_cast<char>(number.back() + 1);
    return number;
}

TEST_F(EndToEnd, WrongSavedNumberFailsAndTheNextTryMeetsTheBackOff) {
    // The receiver's clock stands still, so the 1 s lockout set by the first failure cannot run
    // out before the second job tries.
    FrozenClock frozen;
    auto& sender = world.add_pc({.name = "sender"});
    auto& receiver = world.add_pc({.name = "receiver", .clock = &frozen});
    start_servers();
    go_online({&sender, &receiver});
    sender.save_place(receiver.id(), "receiver", wrong_number(receiver.connection_password()));

    write_random_file(source("a.txt"), 1000, 1);
    const auto first = sender.queue_send(receiver.id(), {source("a.txt")});
    const auto failed = sender.wait_until_ended(first, end_limit, true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, JobStatus::Failed) << describe(*failed);
    EXPECT_EQ(failed->message, "Wrong secure PIN. Ask the admin for the current one");
    // The failed job leaves one line in the sender's history.
    EXPECT_EQ(history_lines(sender, 1), 1u);

    // One failure waits 1 s on the receiver's clock, which stands still here.
    const auto second = sender.queue_send(receiver.id(), {source("a.txt")});
    // The second job ends Waiting, not Failed: the lockout refuses the attempt before any number
    // is checked, and the job keeps its single attempt.
    const auto waiting = sender.wait_until_ended(second, end_limit, true);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, JobStatus::Waiting) << describe(*waiting);
    EXPECT_EQ(waiting->message, "too many failed attempts; locked out for 1s");
    EXPECT_EQ(waiting->attempts, 1u);
    // Neither job got through, so the receiver lists nothing and wrote no file.
    EXPECT_TRUE(receiver.incoming_jobs().empty());
    EXPECT_FALSE(std::filesystem::exists(receiver.receive_dir() / "a.txt"));
}

TEST_F(EndToEnd, OfflinePeerLeavesTheJobWaitingWithItsRetryTime) {
    auto& sender = world.add_pc({.name = "sender"});
    start_servers();
    go_online({&sender});
    write_random_file(source("a.txt"), 1000, 1);
    // An id that no PC in this world went online with, so the signaling server reports it offline.
    sender.save_place(987'654'321, "away", "12345678");

    // Taken before queueing: with the retry 10 s after the attempt, retry_at must lie between this
    // plus 10 and the time the job is seen Waiting plus 10.
    const auto queued_at = app::unix_now();
    const auto id = sender.queue_send(987'654'321, {source("a.txt")});
    const auto waiting = sender.wait_until_ended(id, end_limit, true);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, JobStatus::Waiting) << describe(*waiting);
    EXPECT_EQ(waiting->message, "The other PC is offline");
    EXPECT_EQ(waiting->attempts, 1u);
    EXPECT_GE(waiting->retry_at, queued_at + 10);
    EXPECT_LE(waiting->retry_at, app::unix_now() + 10);
    // Waiting for an offline PC writes no history line.
    EXPECT_EQ(history_lines(sender, 0), 0u);
}

// Signs in to `target` as a sender would and makes one offer outside any send job; the answer's text.
asio::awaitable<std::string> offer_directly(TestPc& sender, std::uint64_t target, std::string number,
                                            transport::Offer offer) {
    // Each failing step returns its own text, so the test's comparison shows which step broke when
    // no refusal arrives.
    auto session = co_await app::durezud_to_peer(sender.state(), sender.handle().signaling, number, target,
                                                 sender.handle().send.peer);
    if (!session) co_return "no session: " + session.error().text;
    auto sent = co_await transport::send_session_message(*session->transport, std::move(offer));
    if (!sent) co_return "offer not sent";
    auto answer = co_await transfer::recv_message_timeout(*session->transport, test::ready_limit(30s));
    if (!answer) co_return "no answer: " + answer.error().display();
    // Only a TransferRefused gives its reason; any other answer becomes "not refused".
    if (!std::holds_alternative<transport::TransferRefused>(*answer)) co_return "not refused";
    co_return std::get<transport::TransferRefused>(*answer).reason;
}

transport::OfferedFile offered(std::string name) {
    // Only the name differs between cases; every offered file claims 10 bytes and an empty hash.
    return transport::OfferedFile{.name = std::move(name), .size = 10, .sha256 = {}};
}

TEST_F(EndToEnd, HostileOffersAreRefusedAndWriteNothing) {
    auto& sender = world.add_pc({.name = "sender"});
    auto& receiver = world.add_pc({.name = "receiver"});
    start_servers();
    go_online({&sender, &receiver});
    const auto number = receiver.connection_password();

    // Most cases pair a harmless "ok.txt" with one hostile name, so the whole offer must be
    // refused: the checks after the loop require that "ok.txt" was not written either.
    const std::string unsafe = "unexpected data from the other PC: unsafe file path";
    const struct {
        std::vector<std::string> names;
        std::string reason;
    } cases[] = {
        {{"ok.txt", "../escape.txt"}, unsafe},
        {{"ok.txt", "inner/../../escape.txt"}, unsafe},
        {{"ok.txt", "..\\escape.txt"}, unsafe},
        {{"/tmp/escape.txt"}, unsafe},
        {{"ok.txt", ".brivel-partial/escape.txt"}, unsafe},
        {{}, "unexpected data from the other PC: bad number of files"},
    };
    for (const auto& hostile : cases) {
        // A fresh offer for each case, since each one is moved into its coroutine.
        transport::Offer offer{.sender_name = "hostile", .files = {}};
        for (const auto& name : hostile.names) offer.files.push_back(offered(name));
        EXPECT_EQ(world.run(offer_directly(sender, receiver.id(), number, std::move(offer))), hostile.reason)
            << hostile.names.size();
    }
    transport::Offer many{.sender_name = "hostile", .files = {}};
    // A list this long gets the same reason as an empty one.
    for (int i = 0; i < 10'001; ++i) many.files.push_back(offered(fmt::format("f{}.txt", i)));
    EXPECT_EQ(world.run(offer_directly(sender, receiver.id(), number, std::move(many))),
              "unexpected data from the other PC: bad number of files");

    EXPECT_FALSE(std::filesystem::exists(receiver.folder() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(receiver.receive_dir() / "ok.txt"));
    // Every file under the receiver's folder lies under "local", so no hostile offer created a
    // file anywhere else.
    EXPECT_EQ(tree_size(receiver.folder()).files, tree_size(receiver.folder() / "local").files);
    EXPECT_TRUE(receiver.incoming_jobs().empty());
    EXPECT_EQ(history_lines(receiver, 0), 0u);
}

// A folder that even the superuser cannot add to: immutable while the object lives (plain read-only
// permissions for anyone else).
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        // Without root, removing the write bit is enough; root ignores permission bits, so there
        // the immutable flag is set instead.
        if (::geteuid() != 0) {
            std::filesystem::permissions(folder_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            locked_ = true;
            return;
        }
        // Where the file system refuses the flag, locked_ stays false and the test using this
        // folder skips.
        locked_ = set_immutable(true);
    }
    // Only a lock that took effect is undone, so that the scratch folder can be removed
    // afterwards.
    ~UnwritableFolder() {
        if (!locked_) return;
        if (::geteuid() != 0) {
            // Gives the owner full access, not the mode the folder had before.
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        } else {
            set_immutable(false);
        }
    }
    bool locked() const { return locked_; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        // The flags are read first so that only the immutable bit changes; if either ioctl fails
        // the result is false.
        bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (changed) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return changed;
    }

    std::filesystem::path folder_;
    bool locked_ = false;
};

TEST_F(EndToEnd, FilesAnUnwritableFolderCannotTakeAreReportedAndTheOthersAreSaved) {
    auto& sender = world.add_pc({.name = "sender"});
    auto& receiver = world.add_pc({.name = "receiver"});
    const auto docs = source("docs");
    write_random_file(docs / "a.txt", 100'000, 1);
    // This file goes into the folder the receiver cannot write; a.txt and z.txt go beside it and
    // must arrive.
    write_random_file(docs / "locked" / "b.txt", 70'000, 2);
    write_random_file(docs / "z.txt", 5, 3);
    // Made before the transfer, so the receiver finds "docs/locked" already there and cannot add
    // b.txt to it.
    UnwritableFolder locked(receiver.receive_dir() / "docs" / "locked");
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder immutable";
    start_servers();
    go_online({&sender, &receiver});
    save_receiver(sender, receiver);

    const auto id = sender.queue_send(receiver.id(), {docs});
    const auto sent = sender.wait_until_ended(id, end_limit);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, JobStatus::Failed) << describe(*sent);
    // The message counts the unsaved files and names the path relative to the sent folder; the
    // cause that follows comes from the system, so only the start is compared.
    EXPECT_TRUE(sent->message.starts_with("1 of 3 files not saved; docs/locked/b.txt: ")) << sent->message;

    const auto received = receiver.wait_for_incoming(1, end_limit);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, JobStatus::Failed) << describe(received[0]);
    EXPECT_TRUE(received[0].message.starts_with("1 file(s) not saved: ")) << received[0].message;
    EXPECT_EQ(file_difference(docs / "a.txt", receiver.receive_dir() / "docs" / "a.txt"), std::nullopt);
    EXPECT_EQ(file_difference(docs / "z.txt", receiver.receive_dir() / "docs" / "z.txt"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(receiver.receive_dir() / "docs" / "locked" / "b.txt"));
    // Polled, since the notification may appear after the job has ended; only the failed incoming
    // job is shown.
    EXPECT_TRUE(eventually([&] { return receiver.toasts().shown() == std::vector<std::uint64_t>{received[0].id}; }));
}

// Signs in and holds the session without offering anything, so that the receiver keeps a slot taken.
asio::awaitable<std::optional<app::PeerSession>> hold_session(TestPc& sender, std::uint64_t target,
                                                              std::string number) {
    // The returned session is what keeps the slot taken; destroying it gives the slot back.
    auto session = co_await app::durezud_to_peer(sender.state(), sender.handle().signaling, number, target,
                                                 sender.handle().send.peer);
    if (!session) {
        ADD_FAILURE() << session.error().text;
        co_return std::nullopt;
    }
    co_return std::move(*session);
}

// Destroys the held sessions inside world.run, where they were made.
asio::awaitable<void> drop_sessions(std::vector<app::PeerSession> sessions) {
    sessions.clear();
    co_return;
}

TEST_F(EndToEnd, NinthSimultaneousSenderIsToldThePcIsBusy) {
    PcOptions receiver_options{.name = "receiver"};
    // The silent senders keep their slots for as long as the test may wait.
    receiver_options.receive.first_message = test::ready_limit(30s);
    auto& receiver = world.add_pc(std::move(receiver_options));
    std::vector<TestPc*> silent;
    // Eight silent PCs take the receiver's slots; the ninth is the one that must be refused.
    for (int i = 0; i < 8; ++i) silent.push_back(&world.add_pc({.name = fmt::format("silent {}", i)}));
    auto& ninth = world.add_pc({.name = "ninth"});
    start_servers();
    go_online({&receiver, &ninth});
    for (TestPc* pc : silent) {
        auto id = pc->go_online();
        ASSERT_TRUE(id) << id.error();
    }
    const auto number = receiver.connection_password();
    save_receiver(ninth, receiver);
    write_random_file(source("a.txt"), 100'000, 1);

    std::vector<app::PeerSession> held;
    // Every hold finishes signing in before the ninth job is queued, so all eight slots are taken
    // when it tries.
    for (TestPc* pc : silent) {
        auto session = world.run(hold_session(*pc, receiver.id(), number));
        ASSERT_TRUE(session);
        held.push_back(std::move(*session));
    }

    const auto id = ninth.queue_send(receiver.id(), {source("a.txt")});
    const auto busy = ninth.wait_until_ended(id, end_limit, true);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, JobStatus::Waiting) << describe(*busy);
    // The refusal comes at sign-in through signaling, so the job waits for a retry rather than
    // failing.
    EXPECT_EQ(busy->message, "could not reach the other PC: signaling error: the other PC declined the session");
    // The receiver's log gives the reason for its refusal.
    EXPECT_TRUE(kept_log->has("incoming transfer failed", "too many connections at once"));

    // Once the silent senders go, their slots are free again and a retry goes through (retried at once here,
    // not after the usual 10 s).
    world.run(drop_sessions(std::move(held)));
    const auto done = ninth.wait_for_job(
        id,
        [&](const app::Job& job) {
            if (job.status == JobStatus::Waiting) {
                // The predicate runs at each look at the job, so any Waiting state found has its
                // retry pulled to now and the next try starts without the usual wait.
                app::update_job(ninth.state().jobs, id, [](app::Job& waiting) { waiting.retry_at = app::unix_now(); });
            }
            return has_ended(job.status);
        },
        end_limit);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Done) << describe(*done);
    // The retry delivered the file intact after the slots were freed.
    EXPECT_EQ(file_difference(source("a.txt"), receiver.receive_dir() / "a.txt"), std::nullopt);
}

}  // namespace
}  // namespace brivel::e2e
