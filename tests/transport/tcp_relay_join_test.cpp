/*
 * Drives join_relay against a TCP relay double from an I/O thread and checks the adapter the join
 * leaves running. The join first sends the 16-byte token on the stream. After that, each datagram
 * the local peer sends to the returned bridge address goes up as a length-prefixed frame, and each
 * frame the relay writes comes down as one datagram. Tests drive both ends through the double's
 * stream and a UdpPeer. They read the adapter's behaviour back from captured log lines, including
 * the rate-limited per-direction lines whose left_out field counts the datagrams not given a line.
 */
#include <gtest/gtest.h>

#include "brivel/transport/relay_frame.hpp"
#include "brivel/transport/relay_join.hpp"
#include "relay_test_support.hpp"

namespace brivel::transport {
namespace {

using namespace relay_test;

constexpr RelayToken tcp_join_token = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                       0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// Frames one datagram as the adapter does, so a test can write what a relay would send; an empty
// datagram becomes just the two-byte header {0, 0}.
Bytes frame_of(const Bytes& datagram) {
    Bytes frame;
    append_relay_frame(frame, datagram);
    return frame;
}

Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

class TcpRelayJoin : public testing::Test {
protected:
    // Joins the relay double and checks that the token comes first on the stream.
    udp::endpoint join(std::optional<udp::endpoint> local_peer = {}) {
        // The accept and the token read happen before joined.get(), while the join is still
        // running on the I/O thread.
        auto joined = io.spawn(join_relay({RelayEndpoint::Kind::Tcp, relay.text()}, tcp_join_token, local_peer));
        relay.accept();
        auto sent_token = relay.stream().read(16);
        EXPECT_TRUE(std::equal(sent_token.begin(), sent_token.end(), tcp_join_token.begin()));
        auto bridge = joined.get();
        EXPECT_TRUE(bridge.has_value());
        // On failure this yields a default endpoint, so the EXPECT above reports the failure and
        // the test does not throw.
        return bridge.value_or(udp::endpoint{});
    }

    // Members are destroyed in reverse order, so the log capture outlives the I/O thread, the
    // relay double and the local peer.
    CapturedLog captured;
    IoThread io;
    TcpRelayDouble relay;
    UdpPeer local;
};

TEST_F(TcpRelayJoin, DatagramsTravelAsFramesBothWays) {
    auto bridge = join();
    EXPECT_EQ(bridge.address(), asio::ip::address_v4::loopback());
    local.send(bytes_of("up"), bridge);
    EXPECT_EQ(relay.stream().read_frame(), bytes_of("up"));
    relay.stream().write(frame_of(bytes_of("down")));
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("down"));
    EXPECT_EQ(down->from, bridge);

    // One datagram each way gives exactly one line per direction; n is the payload length, 2 for
    // "up".
    auto ups = captured.with_message("relay adapter: local -> relay");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(CapturedLog::field(ups[0], "n"), "2");
    EXPECT_EQ(CapturedLog::field(ups[0], "from"), "127.0.0.1:" + std::to_string(local.address().port()));
    auto downs = captured.with_message("relay adapter: relay -> local");
    ASSERT_EQ(downs.size(), 1u);
    // join() gave no local peer, so the adapter learned it from the "up" datagram, and the line
    // shows it as Some(...).
    EXPECT_EQ(CapturedLog::field(downs[0], "peer"), "Some(127.0.0.1:" + std::to_string(local.address().port()) + ")");
}

TEST_F(TcpRelayJoin, FrameOf2048IsDeliveredAndOneOf2049EndsTheAdapter) {
    auto bridge = join(local.address());
    local.send(filled(2048, 0x5A), bridge);
    EXPECT_EQ(relay.stream().read_frame(), filled(2048, 0x5A));

    relay.stream().write(frame_of(filled(2048, 0xA5)));
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, filled(2048, 0xA5));

    // The raw header {0x08, 0x01} reads as length 0x0801 = 2049, one past the 2048 that passed
    // above; the log reports len 2049 and the stream closes.
    relay.stream().write(Bytes{0x08, 0x01});
    relay.stream().write(filled(2049, 1));
    EXPECT_TRUE(relay.stream().closed_within());
    auto warnings = captured.with_message("relay adapter: oversized frame from relay, dropping connection");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(CapturedLog::field(warnings[0], "len"), "2049");
    // The end is logged once the adapter's loops are done.
    captured.wait_for("relay adapter forwarding loop exited");
    EXPECT_EQ(captured.with_message("relay adapter forwarding loop exited").size(), 1u);
}

TEST_F(TcpRelayJoin, DataBeforeALocalPeerIsDroppedAndTheAdapterRunsOn) {
    auto bridge = join();
    // No local peer is known yet, because join() was given none and the local peer has not sent
    // anything, so this frame is dropped.
    relay.stream().write(frame_of(bytes_of("early")));
    captured.wait_for("relay adapter dropped packet: no local peer known yet");
    auto drops = captured.with_message("relay adapter dropped packet: no local peer known yet");
    ASSERT_EQ(drops.size(), 1u);
    auto early = captured.with_message("relay adapter: relay -> local");
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(CapturedLog::field(early[0], "peer"), "None");

    // Sending makes the local peer known, and from then on frames reach it.
    local.send(bytes_of("hi"), bridge);
    EXPECT_EQ(relay.stream().read_frame(), bytes_of("hi"));
    relay.stream().write(frame_of(bytes_of("later")));
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytes, bytes_of("later"));
}

TEST_F(TcpRelayJoin, FramesOfMixedSizesArriveAsTheirDatagramsInOrder) {
    // Because the local peer is given up front, frames written before it ever sends are still
    // delivered.
    auto bridge = join(local.address());
    std::vector<Bytes> datagrams = {filled(1200, 1), filled(1200, 2), filled(500, 3),  filled(1200, 4),
                                    Bytes{},         filled(2048, 5), filled(2048, 6), filled(1, 7)};
    // The list now holds 68 frames, ranging from 0 to 2048 bytes, all sent in one write. Each
    // datagram must still come out whole and in order, however the stream is cut into reads.
    for (int i = 0; i < 60; ++i) datagrams.push_back(filled(1200, static_cast<std::uint8_t>(i)));
    Bytes frames;
    for (const auto& datagram : datagrams) append_relay_frame(frames, datagram);
    relay.stream().write(frames);
    for (const auto& datagram : datagrams) {
        auto down = local.receive();
        ASSERT_TRUE(down);
        EXPECT_EQ(down->bytes, datagram);
    }
    // The upward direction still works after the burst.
    local.send(bytes_of("still up"), bridge);
    EXPECT_EQ(relay.stream().read_frame(), bytes_of("still up"));
}

// Lines of one kind and what they say was left out: together, every datagram once.
std::uint64_t lines_and_left_out(const std::vector<log::Record>& lines) {
    // Records without left_out count as 0. For example, 3 lines carrying left_out 0, 150 and 247
    // give 3 + 397 = 400.
    std::uint64_t total = lines.size();
    for (const auto& line : lines) total += std::stoull(CapturedLog::field(line, "left_out").value_or("0"));
    return total;
}

TEST_F(TcpRelayJoin, ADatagramFloodWritesAFewLinesThatCountTheRest) {
    constexpr int datagrams = 400;
    auto bridge = join(local.address());
    const auto started = std::chrono::steady_clock::now();
    // Each datagram makes a full round trip before the next starts, so 400 pass in each direction.
    for (int i = 0; i < datagrams; ++i) {
        local.send(filled(1200, static_cast<std::uint8_t>(i)), bridge);
        ASSERT_EQ(relay.stream().read_frame(), filled(1200, static_cast<std::uint8_t>(i)));
        relay.stream().write(frame_of(filled(1200, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(local.receive());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // At most one line a second for each kind, however many datagrams went through.
    const auto bound = static_cast<std::size_t>(seconds.count()) + 2;
    EXPECT_LE(captured.with_message("relay adapter: local -> relay").size(), bound);
    EXPECT_LE(captured.with_message("relay adapter: relay -> local").size(), bound);

    // The next line allowed tells how many were left out since the last one.
    std::this_thread::sleep_for(1100ms);
    local.send(bytes_of("last"), bridge);
    EXPECT_EQ(relay.stream().read_frame(), bytes_of("last"));
    relay.stream().write(frame_of(bytes_of("last")));
    ASSERT_TRUE(local.receive());
    // After 1.1 s of quiet, "last" gets a line of its own in each direction, and that line counts
    // what came before it. Lines plus left_out therefore reach 400 + 1.
    EXPECT_EQ(lines_and_left_out(captured.with_message("relay adapter: local -> relay")), datagrams + 1u);
    EXPECT_EQ(lines_and_left_out(captured.with_message("relay adapter: relay -> local")), datagrams + 1u);
}

// An adapter that ends tells on its last line what was left out since each kind's last line: nothing goes
// uncounted, even when the adapter lived less than a second.
TEST_F(TcpRelayJoin, TheLastLineCountsWhatWasLeftOutSinceTheLinesBefore) {
    constexpr int datagrams = 50;
    auto bridge = join(local.address());
    for (int i = 0; i < datagrams; ++i) {
        local.send(filled(1200, static_cast<std::uint8_t>(i)), bridge);
        ASSERT_EQ(relay.stream().read_frame(), filled(1200, static_cast<std::uint8_t>(i)));
        relay.stream().write(frame_of(filled(1200, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(local.receive());
    }
    // Closing the stream ends the adapter. Its exit line carries one left_out for whatever neither
    // kind's lines counted, so that line is added once below.
    relay.close_stream();
    captured.wait_for("relay adapter forwarding loop exited");
    const auto last = captured.with_message("relay adapter forwarding loop exited");
    ASSERT_EQ(last.size(), 1u);
    const auto told = lines_and_left_out(captured.with_message("relay adapter: local -> relay")) +
                      lines_and_left_out(captured.with_message("relay adapter: relay -> local")) +
                      std::stoull(CapturedLog::field(last[0], "left_out").value_or("0"));
    // Each of the 50 datagrams went both ways, giving 100.
    EXPECT_EQ(told, 2u * datagrams);
}

TEST_F(TcpRelayJoin, EmptyDatagramsAreFramesToo) {
    auto bridge = join(local.address());
    local.send(Bytes{}, bridge);
    // An empty datagram is a frame with a zero length and no body.
    EXPECT_EQ(relay.stream().read(2), (Bytes{0, 0}));
    relay.stream().write(Bytes{0, 0});
    auto down = local.receive();
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->bytes.empty());
}

TEST_F(TcpRelayJoin, RelayClosingTheStreamEndsTheAdapter) {
    join();
    relay.close_stream();
    captured.wait_for("relay adapter forwarding loop exited");
    EXPECT_EQ(captured.with_message("relay adapter forwarding loop exited").size(), 1u);
}

TEST_F(TcpRelayJoin, UnreachableRelayFailsWithTheConnectError) {
    std::string text;
    {
        // The double is gone before the join runs, so the join connects to a port with no
        // listener.
        TcpRelayDouble gone;
        text = gone.text();
    }
    auto result = io.spawn(join_relay({RelayEndpoint::Kind::Tcp, text}, tcp_join_token, {})).get();
    ASSERT_FALSE(result.has_value());
    // Error 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(result.error().display(),
              "endpoint setup failed: connecting to relay " + text + ": Connection refused (os error 111)");
}

}  // namespace
}  // namespace brivel::transport
