/*
 * Tests the hole-punching code: punch_targets picks which of the other PC's candidates get
 * punched, udp_punch_task sends the punch rounds from a given socket, and start_hole_punching
 * sends them from a QUIC endpoint's own socket. Each sending test runs the task through QuicWorld
 * or an endpoint, then reads what arrived through a PunchListener. The listener reports each
 * datagram's payload, the address it was sent to, its source port and its time to live, so one
 * socket can check order, targets and hop counts for several loopback addresses at once.
 */
#include "brivel/transport/hole_punch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "brivel/transport/candidates.hpp"
#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

namespace ip = boost::asio::ip;

// Builds an endpoint from address text, so the candidate lists below read as literal addresses;
// text that is not an address makes make_address throw.
ip::udp::endpoint at(const char* address, std::uint16_t port) {
    return {ip::make_address(address), port};
}

TEST(PunchTargets, AreTheIpv4CandidatesOtherThanLoopbackAndUnspecifiedInTheirOrder) {
    const std::vector<ip::udp::endpoint> candidates{
        at("198.51.100.1", 1000), at("::1", 1001),         at("127.0.0.1", 1002), at("127.9.9.9", 1003),
        at("0.0.0.0", 1004),      at("2001:db8::1", 1005), at("10.0.0.5", 1006)};
    EXPECT_EQ(punch_targets(candidates),
              (std::vector<ip::udp::endpoint>{at("198.51.100.1", 1000), at("10.0.0.5", 1006)}));
}

// Every entry falls into an excluded class, so the expected result is an empty list.
TEST(PunchTargets, AreNoneWhenEveryCandidateIsIpv6LoopbackOrUnspecified) {
    const std::vector<ip::udp::endpoint> candidates{at("::1", 1), at("2001:db8::1", 2), at("127.0.0.1", 3),
                                                    at("0.0.0.0", 4)};
    EXPECT_TRUE(punch_targets(candidates).empty());
}

// However long the list the signaling server passes on, only its first few punchable entries are punched.
TEST(PunchTargets, AreAtMostTheFirstFewOfALongList) {
    std::vector<ip::udp::endpoint> candidates;
    std::vector<ip::udp::endpoint> expected;
    for (std::uint32_t i = 0; i < 10'900; ++i) {
        candidates.push_back(at("127.0.0.1", static_cast<std::uint16_t>(1 + i % 60'000)));  // never punched
        const ip::udp::endpoint target(ip::address_v4(0x0a000000u + i), static_cast<std::uint16_t>(1000 + i % 50'000));
        candidates.push_back(target);
        if (expected.size() < 8) expected.push_back(target);
    }
    EXPECT_EQ(punch_targets(candidates), expected);
}

// Receives every datagram to one port on any local address, with the address it was sent to.
class PunchListener {
public:
    PunchListener() {
        auto bound = UdpSocketHandle::bind({ip::address_v4::any(), 0});
        EXPECT_TRUE(bound.has_value());
        socket_ = std::move(*bound);
        const int on = 1;
        ::setsockopt(socket_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        ::setsockopt(socket_.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    }

    // Reads the port the wildcard bind was given, which the tests pass as the target port.
    std::uint16_t port() const { return socket_.local_address()->port(); }

    struct Datagram {
        std::vector<std::uint8_t> payload;
        ip::address_v4 sent_to;
        std::uint16_t from_port = 0;
        int hops = 0;  // the time to live it arrived with (loopback takes none off)
    };

    // Everything that arrives until the `expected` datagrams have come, however slowly a loaded machine sends
    // them, and then nothing more has come for a second.
    std::vector<Datagram> drain(std::size_t expected) {
        std::vector<Datagram> received;
        // The hang bound is scaled by ready_limit for slow machines, then truncated to whole
        // seconds because the socket time-out below takes a timeval.
        const auto hang_bound = std::chrono::duration_cast<std::chrono::seconds>(brivel::test::ready_limit(10s));
        for (;;) {
            // The long wait applies only while datagrams are still missing; after that the
            // one-second wait catches any surplus, so callers can check that no more than the
            // expected number arrived.
            const timeval wait{received.size() < expected ? static_cast<time_t>(hang_bound.count()) : 1, 0};
            ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            // A 64-byte buffer holds every punch payload; recvmsg returns the number of bytes it
            // stored, so the payload copy below stays inside the array.
            std::array<std::uint8_t, 64> payload{};
            // The control buffer is aligned for cmsghdr and has room for both the packet-info and
            // the time-to-live headers that the socket options request.
            alignas(cmsghdr) std::array<char, 128> control{};
            sockaddr_in from{};
            iovec vector{payload.data(), payload.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof(from);
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const auto size = ::recvmsg(socket_.get(), &message, 0);
            // A wait with a time-out ends early when the process is stopped and continued.
            if (size < 0 && errno == EINTR) continue;
            // Any other failure, including the time-out, ends the drain with what has arrived so
            // far.
            if (size < 0) return received;
            Datagram datagram{{payload.begin(), payload.begin() + size}, {}, ntohs(from.sin_port)};
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    // Copied out with memcpy because CMSG_DATA need not be aligned for in_pktinfo.
                    std::memcpy(&info, CMSG_DATA(header), sizeof(info));
                    datagram.sent_to = ip::address_v4(ntohl(info.ipi_addr.s_addr));
                }
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
                    // The IP_TTL header carries an int, which is copied straight into hops.
                    std::memcpy(&datagram.hops, CMSG_DATA(header), sizeof(datagram.hops));
                }
            }
            received.push_back(std::move(datagram));
        }
    }

private:
    UdpSocketHandle socket_;
};

TEST(UdpPunchTask, SendsOneZeroByteToEachTargetPerRoundInListOrder) {
    QuicWorld world;
    PunchListener listener;
    auto sender = UdpSocketHandle::bind(loopback());
    ASSERT_TRUE(sender.has_value());
    const std::vector<ip::udp::endpoint> targets{at("127.0.0.2", listener.port()), at("127.0.0.3", listener.port())};

    world.run(udp_punch_task(std::move(*sender), targets));
    const auto received = listener.drain(30);

    ASSERT_EQ(received.size(), 30u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].payload, std::vector<std::uint8_t>{0x00});
        EXPECT_EQ(received[i].sent_to, targets[i % 2].address().to_v4()) << "datagram " << i;
    }
}

// The first rounds open this PC's own translator without reaching the other PC's; the rest go all the way,
// with the socket's own time to live, which the endpoint's QUIC packets keep throughout.
TEST(UdpPunchTask, TheFirstRoundsTravelOnlyTwoHops) {
    QuicWorld world;
    PunchListener listener;
    auto sender = UdpSocketHandle::bind(loopback());
    ASSERT_TRUE(sender.has_value());
    // A duplicate of the sending socket's descriptor refers to the same socket, so its time to
    // live can still be read after the task has taken the original.
    auto kept = UdpSocketHandle::duplicate_of(sender->get());
    ASSERT_TRUE(kept.has_value());
    int own_hops = 0;
    socklen_t size = sizeof(own_hops);
    ASSERT_EQ(::getsockopt(kept->get(), IPPROTO_IP, IP_TTL, &own_hops, &size), 0);
    // Unless the socket's own time to live exceeds the short one, the two phases of punching would
    // be indistinguishable in the received hop counts.
    ASSERT_GT(own_hops, short_punch_hops);
    const std::vector<ip::udp::endpoint> targets{at("127.0.0.2", listener.port()), at("127.0.0.3", listener.port())};

    world.run(udp_punch_task(std::move(*sender), targets));
    const auto received = listener.drain(30);

    ASSERT_EQ(received.size(), 30u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        // With two targets, datagrams 0 and 1 form round 0 and datagram 5 is in round 2.
        const auto round = static_cast<int>(i / targets.size());
        EXPECT_EQ(received[i].hops, round < short_punch_rounds ? short_punch_hops : own_hops) << "datagram " << i;
    }
    int hops_after = 0;
    // After the task finishes, the socket must carry its original time to live again, because the
    // endpoint's QUIC packets go out on the same socket.
    ASSERT_EQ(::getsockopt(kept->get(), IPPROTO_IP, IP_TTL, &hops_after, &size), 0);
    EXPECT_EQ(hops_after, own_hops);
}

TEST(UdpPunchTask, ASendErrorForOneTargetStopsNothingElse) {
    QuicWorld world;
    PunchListener listener;
    auto sender = UdpSocketHandle::bind({ip::address_v4::any(), 0});
    ASSERT_TRUE(sender.has_value());
    // Sending to the broadcast address without permission fails at once.
    const std::vector<ip::udp::endpoint> targets{at("127.0.0.2", listener.port()), at("255.255.255.255", 9),
                                                 at("127.0.0.3", listener.port())};

    world.run(udp_punch_task(std::move(*sender), targets));
    // Only the two loopback targets can deliver, so the listener waits for one round's worth each.
    const auto received = listener.drain(2 * punch_rounds);

    // std::map counts start at zero, so an address that never arrives reads as 0 below rather than
    // being missing.
    std::map<ip::address_v4, int> counts;
    for (const auto& datagram : received) ++counts[datagram.sent_to];
    EXPECT_EQ(counts[ip::make_address_v4("127.0.0.2")], punch_rounds);
    EXPECT_EQ(counts[ip::make_address_v4("127.0.0.3")], punch_rounds);
}

TEST(StartHolePunching, SendsFromTheEndpointsOwnPortTowardsTheOtherPCsCandidates) {
    // punch_targets drops loopback and IPv6 addresses, so only a local-network IPv4 address gives
    // this test anything to punch.
    const auto lan = local_network_address();
    if (lan.is_loopback() || !lan.is_v4()) GTEST_SKIP() << "no local-network IPv4 address on this machine";
    QuicWorld world;
    PunchListener listener;
    auto bound = UdpSocketHandle::bind({ip::address_v4::any(), 0});
    ASSERT_TRUE(bound.has_value());
    auto made = make_endpoint(world.executor(), std::move(*bound));
    ASSERT_TRUE(made.has_value());
    // Of these three candidates only the local-network address survives the filter, which is why
    // exactly punch_rounds datagrams are expected.
    const std::vector<ip::udp::endpoint> candidates{
        {lan, listener.port()}, at("::1", listener.port()), at("127.0.0.1", listener.port())};

    start_hole_punching(*made->endpoint, candidates);
    const auto received = listener.drain(punch_rounds);

    ASSERT_EQ(received.size(), static_cast<std::size_t>(punch_rounds));
    for (const auto& datagram : received) {
        EXPECT_EQ(datagram.payload, std::vector<std::uint8_t>{0x00});
        // The source port matching the endpoint's own port shows that the punches leave from the
        // endpoint's socket, not from a separate one.
        EXPECT_EQ(datagram.from_port, made->endpoint->local_address().port());
    }
}

// The first round leaves before the call returns, even with an executor that never runs: what the caller
// sends next (its own candidates to the server) can then never overtake it.
TEST(StartHolePunching, SendsTheFirstRoundBeforeReturning) {
    const auto lan = local_network_address();
    if (lan.is_loopback() || !lan.is_v4()) GTEST_SKIP() << "no local-network IPv4 address on this machine";
    // This io_context is never run, so any datagram that arrives must have been sent inside
    // start_hole_punching itself.
    boost::asio::io_context never_run;
    PunchListener listener;
    auto bound = UdpSocketHandle::bind({ip::address_v4::any(), 0});
    ASSERT_TRUE(bound.has_value());
    auto made = make_endpoint(never_run.get_executor(), std::move(*bound));
    ASSERT_TRUE(made.has_value());

    start_hole_punching(*made->endpoint, std::vector<ip::udp::endpoint>{{lan, listener.port()}});
    const auto received = listener.drain(1);

    // Exactly one datagram arrives, because later rounds would need the executor to run; the first
    // uses the short time to live.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, std::vector<std::uint8_t>{punch_byte});
    EXPECT_EQ(received[0].hops, short_punch_hops);
}

}  // namespace
}  // namespace brivel::transport::test
