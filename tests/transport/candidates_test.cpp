/*
 * Tests gather_candidates and local_network_address. gather_candidates opens an endpoint and
 * offers this machine's network address on its port first. When a STUN server gives a usable
 * answer that differs from it, the answered public address comes second. Each fixture test runs
 * the gathering coroutine in a QuicWorld and captures the log, so it can check the candidate list
 * and the logged events. Fake STUN servers answer with lists of crafted replies, and a real coturn
 * process checks against an actual server. The last tests compare local_network_address with the
 * kernel's default route and that interface's addresses.
 */
#include "brivel/transport/candidates.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quic_test_support.hpp"
#include "stun_test_servers.hpp"

namespace brivel::transport::test {
namespace {

namespace ip = boost::asio::ip;

// Log message texts the tests search for with log_.events; they must match what the program logs
// word for word.
constexpr std::string_view offering = "offering direct-connection addresses";
constexpr std::string_view unresolved = "STUN server name did not resolve";
constexpr std::string_view no_stun_answer_text = "no STUN server answered; offering the LAN address only";

// Public addresses from the documentation ranges, which the fake servers report and which never
// equal a local address.
const ip::udp::endpoint reported_a(ip::make_address("203.0.113.7"), 4242);
const ip::udp::endpoint reported_b(ip::make_address("198.51.100.9"), 5151);

// A reply of one valid answer naming `address`.
StunReply answering(ip::udp::endpoint address) {
    // Echoes the request's transaction id so the answer matches, and adds `address` through
    // xor_mapped; the sender's address is ignored.
    return [address](const StunTransactionId& transaction, const ip::udp::endpoint&) {
        StunAnswer built;
        built.transaction = transaction;
        return std::vector<std::vector<std::uint8_t>>{built.xor_mapped(address).bytes()};
    };
}

std::string address_text(const ip::udp::endpoint& address) {
    // IPv6 gets brackets so the port's colon stays apart from the address; this matches the form
    // of the "candidates" log field.
    if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

class GatherCandidates : public testing::Test {
protected:
    // `stun_limit` by default only bounds a hang, for servers that answer; a test of the program's own limit
    // gives that.
    GatheredCandidates gather(
        std::vector<std::string> servers,
        std::chrono::milliseconds stun_limit = brivel::test::ready_limit(std::chrono::seconds(10))) {
        // world_.run drives the coroutine to its end and returns its expected-like result.
        auto gathered = world_.run(gather_candidates(std::move(servers), stun_limit));
        EXPECT_TRUE(gathered.has_value()) << (gathered ? "" : gathered.error().display());
        return std::move(*gathered);
    }

    LogCapture log_;
    QuicWorld world_;
};

TEST_F(GatherCandidates, WithoutStunOffersTheLocalAddressOnTheEndpointsPort) {
    ::setenv(stun_environment_variable, " NONE ", 1);
    auto gathered = gather(stun_servers_from_env());

    ASSERT_EQ(gathered.candidates.size(), 1u);
    EXPECT_EQ(gathered.candidates[0].address(), local_network_address());
    // The local candidate uses the port of the endpoint that was actually opened, not the port the
    // STUN socket would report.
    EXPECT_EQ(gathered.candidates[0].port(), gathered.endpoint->local_address().port());
    EXPECT_FALSE(gathered.certificate_der.empty());
    EXPECT_TRUE(log_.events(no_stun_answer_text).empty());
    EXPECT_TRUE(log_.events(unresolved).empty());
    const auto offered = log_.events(offering);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].target, "transport::nat");
    EXPECT_EQ(LogCapture::field(offered[0], "candidates"), "[" + address_text(gathered.candidates[0]) + "]");
}

TEST_F(GatherCandidates, ARealStunServerReportsThePublicAddress) {
    Coturn coturn;
    ASSERT_TRUE(coturn.running()) << "coturn (turnserver) must be installed";
    auto gathered = gather({coturn.entry()});

    // coturn sees the request come from 127.0.0.1 and the socket's port.
    const ip::udp::endpoint seen(ip::address_v4::loopback(), gathered.endpoint->local_address().port());
    if (local_network_address().is_loopback()) {
        EXPECT_EQ(gathered.candidates, std::vector<ip::udp::endpoint>{seen});
    } else {
        ASSERT_EQ(gathered.candidates.size(), 2u);
        EXPECT_EQ(gathered.candidates[1], seen);
    }
    EXPECT_TRUE(log_.events(no_stun_answer_text).empty());
}

TEST_F(GatherCandidates, TheFirstValidAnswerWinsAndTheOtherIsNeverRead) {
    FakeStunServer quick(answering(reported_a));
    // Asked first, it answers second, once the quick one has answered.
    FakeStunServer slow(answering(reported_b), &quick);
    auto gathered = gather({slow.entry(), quick.entry()});

    ASSERT_EQ(gathered.candidates.size(), 2u);
    // The winning candidate is the quick server's reported_a, though the slow server was listed
    // first.
    EXPECT_EQ(gathered.candidates[1], reported_a);
    EXPECT_TRUE(slow.asked());
    EXPECT_TRUE(quick.asked());
}

TEST_F(GatherCandidates, AnswersThatFailTheChecksAreIgnoredUntilAValidOne) {
    FakeStunServer server([](const StunTransactionId& transaction, const ip::udp::endpoint&) {
        StunAnswer other_transaction;
        other_transaction.transaction = transaction;
        other_transaction.transaction[0] ^= 0xff;
        StunAnswer error_response;
        error_response.transaction = transaction;
        error_response.type = 0x0111;
        StunAnswer only_mapped;
        only_mapped.transaction = transaction;
        only_mapped.attribute(0x0001, {0, 1, 0, 80, 10, 0, 0, 1});
        StunAnswer header_only;
        header_only.transaction = transaction;
        StunAnswer good;
        good.transaction = transaction;
        return std::vector<std::vector<std::uint8_t>>{other_transaction.xor_mapped(reported_b).bytes(),
                                                      error_response.xor_mapped(reported_b).bytes(),
                                                      only_mapped.bytes(),
                                                      header_only.bytes(),
                                                      {0x00},
                                                      good.xor_mapped(reported_a).bytes()};
    });
    auto gathered = gather({server.entry()});

    ASSERT_EQ(gathered.candidates.size(), 2u);
    EXPECT_EQ(gathered.candidates[1], reported_a);
}

TEST_F(GatherCandidates, OnlyInvalidAnswersEndWithTheLocalAddressAfterTheLimit) {
    FakeStunServer server([](const StunTransactionId& transaction, const ip::udp::endpoint&) {
        StunAnswer header_only;
        header_only.transaction = transaction;
        return std::vector<std::vector<std::uint8_t>>{header_only.bytes()};
    });
    const auto started = std::chrono::steady_clock::now();
    // Passes the program's own stun_time_limit, so the test sees gathering wait the whole limit
    // before giving up on answers it rejected.
    auto gathered = gather({server.entry()}, stun_time_limit);

    EXPECT_GE(std::chrono::steady_clock::now() - started, stun_time_limit);
    EXPECT_EQ(gathered.candidates.size(), 1u);
    const auto warnings = log_.events(no_stun_answer_text);
    ASSERT_EQ(warnings.size(), 1u);
    // Ending without an answer is logged once, at Warn level.
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

TEST_F(GatherCandidates, AnAnswerEqualToTheLocalCandidateAddsNothing) {
    FakeStunServer server([](const StunTransactionId& transaction, const ip::udp::endpoint& from) {
        StunAnswer same;
        same.transaction = transaction;
        // Answers with the local network address on the port the request came from, which equals
        // the local candidate and must not be added twice.
        return std::vector<std::vector<std::uint8_t>>{
            same.xor_mapped(ip::udp::endpoint(local_network_address(), from.port())).bytes()};
    });
    auto gathered = gather({server.entry()});

    EXPECT_EQ(gathered.candidates.size(), 1u);
    EXPECT_TRUE(server.asked());
}

TEST_F(GatherCandidates, AnIpv6AnswerIsOfferedAsTheSecondCandidate) {
    const ip::udp::endpoint public_v6(ip::make_address("2001:db8::42"), 6000);
    FakeStunServer server(answering(public_v6));
    auto gathered = gather({server.entry()});

    ASSERT_EQ(gathered.candidates.size(), 2u);
    EXPECT_EQ(gathered.candidates[1], public_v6);
}

// (An entry whose service has no number resolves nowhere, without asking a name server off this machine.)
TEST_F(GatherCandidates, EntriesThatDoNotResolveAreLoggedAndPassedOver) {
    FakeStunServer server(answering(reported_a));
    // The first entry has no port and the second a service name without a number; both resolve
    // nowhere and are each logged. The IPv6-only entry is skipped without a warning, and the
    // working server after them still supplies reported_a.
    auto gathered = gather({"127.0.0.1", "127.0.0.1:no-such-service", "[::1]:3478", server.entry()});

    ASSERT_EQ(gathered.candidates.size(), 2u);
    EXPECT_EQ(gathered.candidates[1], reported_a);
    const auto warnings = log_.events(unresolved);
    ASSERT_EQ(warnings.size(), 2u);  // the IPv6-only entry is passed over silently
    // Warnings come in the order the entries were listed.
    EXPECT_EQ(LogCapture::field(warnings[0], "server"), "127.0.0.1");
    EXPECT_EQ(LogCapture::field(warnings[1], "server"), "127.0.0.1:no-such-service");
}

// The interface of this machine's IPv4 default route, read from the kernel's table; empty without one.
std::string default_route_interface() {
    // Each line of /proc/net/route has the interface, then destination, gateway, flags, reference
    // count, use, metric and mask. The numeric fields are hexadecimal.
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, references, use, metric, mask;
        fields >> interface >> destination >> gateway >> flags >> references >> use >> metric >> mask;
        // Bit 0x1 of the flags marks the route as up. A zero destination with a zero mask is the
        // default route.
        const bool up = (std::stoul(flags, nullptr, 16) & 0x1) != 0;
        if (up && destination == "00000000" && mask == "00000000") return interface;
    }
    return {};
}

// The IPv4 addresses of one network interface.
std::vector<ip::address> interface_addresses(const std::string& interface) {
    std::vector<ip::address> found;
    ifaddrs* all = nullptr;
    // If the interface list cannot be read, the result is empty and the calling test skips.
    if (::getifaddrs(&all) != 0) return found;
    for (const ifaddrs* entry = all; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || interface != entry->ifa_name) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // s_addr is in network byte order; ntohl turns it into the host-order value address_v4
        // takes.
        found.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    }
    ::freeifaddrs(all);
    return found;
}

// The probe finds the address this machine would send from towards the internet: one of the addresses of the
// default route's interface; without a default route it has nothing to find and gives 127.0.0.1.
TEST(LocalNetworkAddress, IsAnAddressOfTheDefaultRoutesInterface) {
    const auto interface = default_route_interface();
    const auto address = local_network_address();
    if (interface.empty()) {
        EXPECT_EQ(address, ip::make_address("127.0.0.1"));
        return;
    }
    const auto own = interface_addresses(interface);
    // An interface without an IPv4 address gives nothing to compare against, so the test is
    // skipped rather than failed.
    if (own.empty()) GTEST_SKIP() << "the default route's interface has no IPv4 address";
    EXPECT_NE(std::find(own.begin(), own.end(), address), own.end())
        << address.to_string() << " is not an address of " << interface;
}

TEST(LocalNetworkAddress, IsNeverUnspecifiedOrLoopbackOtherThan127001) {
    const auto address = local_network_address();
    EXPECT_FALSE(address.is_unspecified());
    if (address.is_loopback()) {
        EXPECT_EQ(address, ip::make_address("127.0.0.1"));
    }
}

}  // namespace
}  // namespace brivel::transport::test
