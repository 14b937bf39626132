// Two PCs, each its own process in its own network namespace, joined by a veth pair (that loses 5% of the
// packets and delays each by 50 ms in both directions, where the kernel has netem); the servers run in the
// first namespace. A 50 MB file must arrive verified over the clean link; over the lossy one, where the
// congestion control sends about 70 KB/s, a file of a few megabytes. Skipped where namespaces cannot be made
// (not root, no `ip`), and the lossy run where netem is missing.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;

// Two namespaces and the veth pair between them, removed again when the object goes.
class VethLink {
public:
    static constexpr const char* first_ip = "10.231.0.1";
    static constexpr const char* second_ip = "10.231.0.2";

    explicit VethLink(bool lossy)
        : first_(fmt::format("brv-a-{}", ::getpid())), second_(fmt::format("brv-b-{}", ::getpid())) {
        if (!run_to_end({"ip", "netns", "add", first_})) return;
        made_ = true;
        const auto link_a = fmt::format("brva{}", ::getpid());
        const auto link_b = fmt::format("brvb{}", ::getpid());
        ready_ = run_to_end({"ip", "netns", "add", second_}) &&
                 run_to_end({"ip", "link", "add", link_a, "type", "veth", "peer", "name", link_b}) &&
                 run_to_end({"ip", "link", "set", link_a, "netns", first_}) &&
                 run_to_end({"ip", "link", "set", link_b, "netns", second_}) &&
                 set_up(first_, link_a, first_ip, second_ip) && set_up(second_, link_b, second_ip, first_ip);
        lossy_ = ready_ && lossy && make_lossy(first_, link_a) && make_lossy(second_, link_b);
    }
    ~VethLink() {
        if (!made_) return;
        run_to_end({"ip", "netns", "del", first_});
        run_to_end({"ip", "netns", "del", second_});
    }

    bool ready() const { return ready_; }
    bool lossy() const { return lossy_; }
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }

private:
    // Address, loopback, and a default route through the other end (so that the PC finds its network address).
    static bool set_up(const std::string& space, const std::string& link, const char* own, const char* other) {
        return run_to_end({"ip", "-n", space, "addr", "add", fmt::format("{}/24", own), "dev", link}) &&
               run_to_end({"ip", "-n", space, "link", "set", link, "up"}) &&
               run_to_end({"ip", "-n", space, "link", "set", "lo", "up"}) &&
               run_to_end({"ip", "-n", space, "route", "add", "default", "via", other});
    }
    // The lossy, slow queue on the way out.
    static bool make_lossy(const std::string& space, const std::string& link) {
        return run_to_end({"ip", "netns", "exec", space, "tc", "qdisc", "add", "dev", link, "root", "netem", "loss",
                           "5%", "delay", "50ms"});
    }

    std::string first_;
    std::string second_;
    bool made_ = false;
    bool ready_ = false;
    bool lossy_ = false;
};

// Sends `size` bytes from a PC in the first namespace to one in the second and checks what arrived.
void send_between_namespaces(const VethLink& link, std::uint64_t size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-netns-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    struct Removal {
        std::filesystem::path folder;
        ~Removal() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removal{folder};

    auto servers = TestServers::start(RelayList::UdpThenTcp, {VethLink::first_ip, link.first()}, folder);
    ASSERT_TRUE(servers) << servers.error();
    ::setenv("BRIVEL_SIGNALING_URL", servers->url().c_str(), 1);
    ::setenv("BRIVEL_STUN", "none", 1);

    auto receiver = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "receiver", link.second());
    ASSERT_TRUE(receiver) << receiver.error();
    auto sender = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "sender", link.first());
    ASSERT_TRUE(sender) << sender.error();
    const auto file = folder / "data.bin";
    write_random_file(file, size, 42);

    ASSERT_TRUE(sender->save_place(receiver->id(), receiver->password()));
    const auto queued = sender->send(receiver->id(), {file});
    ASSERT_TRUE(queued) << queued.error();
    const auto sent = sender->wait(queued->id, 240s);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "done") << sent->message;
    EXPECT_EQ(sent->done, size);
    EXPECT_FALSE(sent->relay) << "the namespaces reach each other directly";

    const auto received = receiver->incoming(1, 30s);
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().status, "done") << received->front().message;
    EXPECT_EQ(file_difference(file, receiver->receive_dir() / "data.bin"), std::nullopt);
    sender->quit();
    receiver->quit();
}

TEST(NetworkNamespaces, FiftyMegabytesArriveVerifiedAcrossAVethLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    VethLink link(false);
    if (!link.ready()) GTEST_SKIP() << "network namespaces or veth pairs are not available here";
    send_between_namespaces(link, 50'000'000);
}

TEST(NetworkNamespaces, FileArrivesVerifiedOverALossySlowLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    VethLink link(true);
    if (!link.ready()) GTEST_SKIP() << "network namespaces or veth pairs are not available here";
    if (!link.lossy()) GTEST_SKIP() << "tc netem is not available in this kernel";
    send_between_namespaces(link, 2'000'000);
}

}  // namespace
}  // namespace brivel::e2e
