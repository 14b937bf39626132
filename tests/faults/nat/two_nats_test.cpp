// Two PCs, each behind a router of its own that translates addresses with nftables masquerading, and a
// "public" network between the routers that holds our signaling server, our relay and coturn as the STUN
// server. Every piece is a network namespace:
//
//   sender PC 192.168.10.2 -- router A 192.168.10.1 | 203.0.113.2 --+
//                                                                   public 203.0.113.1, 198.51.100.1 (routes)
//   receiver PC 192.168.20.2 -- router B 192.168.20.1 | 198.51.100.2 --+
//
// The public namespace routes between the two routers, as the internet would, so a datagram from one PC
// crosses its own router, the public router and then reaches the other router. Port-preserving translators
// must let the PCs connect directly by hole punching, whether or not the routers drop what arrives
// unsolicited, and also when the receiving PC's router sits behind a second translator of its provider; a
// translator that picks a new port for every destination leaves only the relay; a network that blocks UDP
// leaves only the TCP relay. Skipped where network namespaces cannot be made (not root).
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;

// How a router translates and filters on its side facing the public network.
struct RouterRules {
    // Every new destination gets a random public port (a "symmetric" translator); otherwise the PC's own
    // port is kept when it is free.
    bool port_per_destination = false;
    // What arrives from outside without belonging to a known flow is dropped; otherwise the router answers
    // it as any host does (port unreachable).
    bool drops_unsolicited = false;
    // No UDP passes the router in either direction.
    bool blocks_udp = false;
};

// The namespaces and links of the picture above, removed again when the object goes.
class TwoNats {
public:
    static constexpr const char* public_ip = "203.0.113.1";

    // With `receiver_carrier`, the receiving PC's router sits behind a second translator of its provider
    // (100.64.0.0/24 between them), which then faces the public network in its place.
    TwoNats(const RouterRules& sender_side, const RouterRules& receiver_side,
            const std::optional<RouterRules>& receiver_carrier, std::filesystem::path log)
        : log_(std::move(log)),
          public_(name("pub")),
          router_a_(name("ra")),
          router_b_(name("rb")),
          carrier_(name("cg")),
          sender_(name("pca")),
          receiver_(name("pcb")) {
        if (!run({"ip", "netns", "add", public_})) return;
        made_.push_back(public_);
        std::vector<std::string> spaces{router_a_, router_b_, sender_, receiver_};
        if (receiver_carrier) spaces.push_back(carrier_);
        for (const auto& space : spaces) {
            if (!run({"ip", "netns", "add", space})) return;
            made_.push_back(space);
        }
        ready_ = link(public_, "side-a", "203.0.113.1/24", router_a_, "wan", "203.0.113.2/24") &&
                 link(router_a_, "lan", "192.168.10.1/24", sender_, "eth0", "192.168.10.2/24") &&
                 link(router_b_, "lan", "192.168.20.1/24", receiver_, "eth0", "192.168.20.2/24") &&
                 route(router_a_, "203.0.113.1") && route(sender_, "192.168.10.1") &&
                 route(receiver_, "192.168.20.1") && forward(public_) && forward(router_a_) && forward(router_b_) &&
                 translate(router_a_, sender_side) && translate(router_b_, receiver_side);
        if (!receiver_carrier) {
            ready_ = ready_ && link(public_, "side-b", "198.51.100.1/24", router_b_, "wan", "198.51.100.2/24") &&
                     route(router_b_, "198.51.100.1");
        } else {
            ready_ = ready_ && link(public_, "side-b", "198.51.100.1/24", carrier_, "wan", "198.51.100.2/24") &&
                     link(carrier_, "lan", "100.64.0.1/24", router_b_, "wan", "100.64.0.2/24") &&
                     route(carrier_, "198.51.100.1") && route(router_b_, "100.64.0.1") && forward(carrier_) &&
                     translate(carrier_, *receiver_carrier);
        }
    }
    ~TwoNats() {
        for (const auto& space : made_) run({"ip", "netns", "del", space});
    }
    TwoNats(const TwoNats&) = delete;
    TwoNats& operator=(const TwoNats&) = delete;

    // Whether the first namespace could be made at all: false where the system refuses namespaces.
    bool allowed() const { return !made_.empty(); }
    bool ready() const { return ready_; }
    const std::string& public_network() const { return public_; }
    const std::string& sender() const { return sender_; }
    const std::string& receiver() const { return receiver_; }

    // The routers' connection tracking tables, for a failure's explanation.
    std::string connections() const {
        for (const auto& router : {router_a_, router_b_, carrier_}) {
            run({"ip", "netns", "exec", router, "conntrack", "-L", "-p", "udp"});
        }
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    static std::string name(std::string_view role) { return fmt::format("brv-{}-{}", role, ::getpid()); }

    bool run(std::vector<std::string> arguments) const { return run_to_end(std::move(arguments), log_); }

    // A veth pair between two namespaces, each end with its address, both up, loopback up on both sides.
    bool link(const std::string& space_a, const std::string& end_a, const std::string& address_a,
              const std::string& space_b, const std::string& end_b, const std::string& address_b) const {
        return run({"ip", "-n", space_a, "link", "add", "name", end_a, "type", "veth", "peer", "name", end_b, "netns",
                    space_b}) &&
               run({"ip", "-n", space_a, "addr", "add", address_a, "dev", end_a}) &&
               run({"ip", "-n", space_b, "addr", "add", address_b, "dev", end_b}) &&
               run({"ip", "-n", space_a, "link", "set", end_a, "up"}) &&
               run({"ip", "-n", space_b, "link", "set", end_b, "up"}) &&
               run({"ip", "-n", space_a, "link", "set", "lo", "up"}) &&
               run({"ip", "-n", space_b, "link", "set", "lo", "up"});
    }
    bool route(const std::string& space, const std::string& via) const {
        return run({"ip", "-n", space, "route", "add", "default", "via", via});
    }
    bool forward(const std::string& space) const {
        return run({"ip", "netns", "exec", space, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }

    // The rules that give the PC behind the router its public address. A translator with a port per destination
    // picks each flow's port at random, from one range for the servers and another for everything else: with a
    // single range, the flow to the other PC once got the port of the flow to the servers under load, that is the
    // very mapping the other PC had learned, which this translator must never give it.
    static std::string masquerading(const RouterRules& rules) {
        if (!rules.port_per_destination) return "    oifname \"wan\" masquerade\n";
        return fmt::format(
            "    oifname \"wan\" ip daddr {} meta l4proto udp masquerade to :10000-29999 fully-random\n"
            "    oifname \"wan\" meta l4proto udp masquerade to :30000-60999 fully-random\n"
            "    oifname \"wan\" masquerade fully-random\n",
            public_ip);
    }

    // Masquerading towards the public side, and the router's filters.
    bool translate(const std::string& router, const RouterRules& rules) const {
        const auto rules_file = log_.parent_path() / fmt::format("{}.nft", router);
        std::ofstream file(rules_file);
        file << "table ip nat {\n"
             << "  chain postrouting {\n"
             << "    type nat hook postrouting priority srcnat; policy accept;\n"
             << masquerading(rules) << "  }\n"
             << "}\n"
             << "table inet filter {\n"
             << "  chain input {\n"
             << "    type filter hook input priority filter; policy accept;\n"
             << (rules.drops_unsolicited ? "    iifname \"wan\" ct state established,related accept\n"
                                           "    iifname \"wan\" drop\n"
                                         : "")
             << "  }\n"
             << "  chain forward {\n"
             << "    type filter hook forward priority filter; policy accept;\n"
             << (rules.blocks_udp ? "    meta l4proto udp drop\n" : "")
             << (rules.drops_unsolicited ? "    iifname \"wan\" ct state established,related accept\n"
                                           "    iifname \"wan\" drop\n"
                                         : "")
             << "  }\n"
             << "}\n";
        file.close();
        return run({"ip", "netns", "exec", router, "nft", "-f", rules_file.string()});
    }

    std::filesystem::path log_;
    std::string public_;
    std::string router_a_;
    std::string router_b_;
    std::string carrier_;
    std::string sender_;
    std::string receiver_;
    std::vector<std::string> made_;
    bool ready_ = false;
};

// The lines of a PC's log files that contain `needle`.
std::string log_lines(const std::filesystem::path& folder, std::string_view needle) {
    std::string found;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() != "logs") continue;
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            if (line.find(needle) != std::string::npos) found += line + "\n";
        }
    }
    return found;
}

enum class Route { Direct, UdpRelay, TcpRelay };

struct NatCase {
    const char* name;
    RouterRules sender_side;
    RouterRules receiver_side;
    Route expected;
    std::optional<RouterRules> receiver_carrier = std::nullopt;
};

void PrintTo(const NatCase& nat_case, std::ostream* out) {
    *out << nat_case.name;
}

class TwoNatsTransfer : public testing::TestWithParam<NatCase> {};

TEST_P(TwoNatsTransfer, FileArrivesVerifiedByTheExpectedRoute) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    const auto& nat_case = GetParam();

    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-nat-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    struct Removal {
        std::filesystem::path folder;
        ~Removal() {
            if (testing::Test::HasFailure()) return;  // kept for the logs
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removal{folder};

    TwoNats network(nat_case.sender_side, nat_case.receiver_side, nat_case.receiver_carrier, folder / "network.log");
    if (!network.allowed()) GTEST_SKIP() << "network namespaces are not available here";
    ASSERT_TRUE(network.ready()) << "the namespaces could not be set up:\n" << network.connections();

    const ServerPlace place{TwoNats::public_ip, network.public_network()};
    auto servers = TestServers::start(RelayList::UdpThenTcp, place, folder / "servers");
    ASSERT_TRUE(servers) << servers.error();
    auto coturn = CoturnProcess::start(folder / "coturn", place);
    ASSERT_TRUE(coturn) << coturn.error();
    ::setenv("BRIVEL_SIGNALING_URL", servers->url().c_str(), 1);
    ::setenv("BRIVEL_STUN", coturn->entry().c_str(), 1);
    ::setenv("BRIVEL_LOG", "info,transport=debug", 1);

    auto receiver = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "receiver", network.receiver());
    ASSERT_TRUE(receiver) << receiver.error();
    auto sender = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "sender", network.sender());
    ASSERT_TRUE(sender) << sender.error();
    const auto file = folder / "data.bin";
    constexpr std::uint64_t size = 3'000'000;
    write_random_file(file, size, 19);

    ASSERT_TRUE(sender->save_place(receiver->id(), receiver->password()));
    const auto queued = sender->send(receiver->id(), {file});
    ASSERT_TRUE(queued) << queued.error();
    const auto sent = sender->wait(queued->id, 90s);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "done") << sent->message;
    EXPECT_EQ(sent->done, size);
    if (sent->connecting_at != 0 && sent->transferring_at > sent->connecting_at) {
        std::cout << fmt::format("connected after {} ms{}\n", (sent->transferring_at - sent->connecting_at) / 1'000'000,
                                 sent->relay ? " through the relay" : "");
    }

    const auto received = receiver->incoming(1, 30s);
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().status, "done") << received->front().message;
    EXPECT_EQ(file_difference(file, receiver->receive_dir() / "data.bin"), std::nullopt);
    sender->quit();
    receiver->quit();

    // What the sending PC logged about its way to the other PC, shown when the route is not the expected one.
    const auto sender_route = log_lines(folder / "sender", "transport::durezud");
    const auto explain = [&] { return fmt::format("sender:\n{}\nrouters:\n{}", sender_route, network.connections()); };
    switch (nat_case.expected) {
        case Route::Direct:
            EXPECT_FALSE(sent->relay) << explain();
            EXPECT_NE(sender_route.find("connected directly (P2P)"), std::string::npos) << explain();
            break;
        case Route::UdpRelay:
            EXPECT_TRUE(sent->relay) << explain();
            EXPECT_NE(sender_route.find("no direct attempt succeeded"), std::string::npos) << explain();
            EXPECT_EQ(sender_route.find("relay path failed"), std::string::npos) << explain();
            break;
        case Route::TcpRelay:
            EXPECT_TRUE(sent->relay) << explain();
            EXPECT_NE(sender_route.find("relay path failed"), std::string::npos) << explain();
            EXPECT_NE(sender_route.find("Udp("), std::string::npos) << explain();
            break;
    }
}

constexpr RouterRules dropping{.drops_unsolicited = true};
constexpr RouterRules answering{};
constexpr RouterRules symmetric{.port_per_destination = true};
constexpr RouterRules no_udp{.blocks_udp = true};

INSTANTIATE_TEST_SUITE_P(
    Routers, TwoNatsTransfer,
    testing::Values(
        NatCase{"BothPortPreservingAndDroppingUnsolicitedGoDirect", dropping, dropping, Route::Direct},
        NatCase{"BothPortPreservingAndAnsweringUnsolicitedGoDirect", answering, answering, Route::Direct},
        NatCase{"APortPerDestinationOnTheSendingSideGoesThroughTheRelay", symmetric, answering, Route::UdpRelay},
        NatCase{"APortPerDestinationOnTheReceivingSideGoesThroughTheRelay", answering, symmetric, Route::UdpRelay},
        NatCase{"UdpBlockedGoesThroughTheTcpRelay", no_udp, no_udp, Route::TcpRelay},
        // The first punches die before the provider's translator; the later ones open it in time
        // for the sending PC's repeated handshake packet.
        NatCase{"ReceiverBehindTwoTranslatorsGoesDirect", answering, answering, Route::Direct, dropping}),
    [](const testing::TestParamInfo<NatCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brivel::e2e
