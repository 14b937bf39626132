/*
 * Runs one full session over QUIC: open_session connects two endpoints and yields a transport for
 * each side. A file chunk then goes from the connecting to the accepting side, and a final report
 * comes back the other way. The test then checks that each side sees the other's socket address.
 * Finally the connecting side closes, and the test checks how each side reports the end and that
 * later reads fail.
 */
#include <gtest/gtest.h>

#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

TEST(QuicSession, FramesTravelBothWaysAndTheCloseReachesThePeer) {
    QuicWorld world;
    auto server = world.endpoint();
    auto client = world.endpoint();

    world.run([&]() -> asio::awaitable<void> {
        PakeStart start;
        start.message.assign(3, 7);
        // The session is opened with a three-byte PakeStart message, each byte 7.
        auto pair = co_await open_session(*client.endpoint, *server.endpoint, start);

        // A 64 KiB chunk is enough to span several QUIC packets, so the receive side must put the
        // message back together.
        FileChunk chunk{3, 1 << 20, std::vector<std::uint8_t>(65536, 0x5a)};
        auto chunk_sent = co_await send_session_message(*pair.connecting, chunk);
        EXPECT_TRUE(chunk_sent.has_value());
        auto got_chunk = co_await recv_session_message(*pair.accepting);
        CO_REQUIRE(got_chunk.has_value());
        EXPECT_EQ(*got_chunk, SessionMessage(chunk));

        FinalReport final_report;
        final_report.not_saved.push_back(UnsavedFile{0, std::string("disk full")});
        auto report_sent = co_await send_session_message(*pair.accepting, final_report);
        EXPECT_TRUE(report_sent.has_value());
        auto report = co_await recv_session_message(*pair.connecting);
        CO_REQUIRE(report.has_value());
        EXPECT_EQ(*report, SessionMessage(final_report));

        // Each side's remote address must be the other endpoint's bound local address, as there is
        // nothing between them.
        EXPECT_EQ(pair.accepting->connection().remote_address(), client.endpoint->local_address());
        EXPECT_EQ(pair.connecting->connection().remote_address(), server.endpoint->local_address());

        close_connection_done(pair.connecting->connection());
        // The peer receives code 0 and reason "done", as sent by close_connection_done, and
        // reports them as ClosedByPeer.
        const ConnectionEnd seen_by_peer = co_await wait_session_closed(*pair.accepting);
        EXPECT_EQ(seen_by_peer.kind, ConnectionEnd::Kind::ClosedByPeer);
        EXPECT_EQ(seen_by_peer.code, 0u);
        EXPECT_EQ(seen_by_peer.reason, std::string("done"));
        const ConnectionEnd seen_here = co_await wait_session_closed(*pair.connecting);
        EXPECT_EQ(seen_here.kind, ConnectionEnd::Kind::ClosedLocally);

        // Once the connection has ended, a read must fail with a Read error rather than block.
        auto after = co_await recv_session_message(*pair.accepting);
        EXPECT_TRUE(!after.has_value() && after.error().is<TransportError::Read>());
    }());
}

}  // namespace
}  // namespace brivel::transport::test
