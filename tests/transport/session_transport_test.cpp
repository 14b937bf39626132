/*
 * Checks SessionTransport over in-memory streams. Each message travels as a frame: a four-byte
 * big-endian length, then the encoded payload, with max_frame_payload as the limit on both sending
 * and receiving. SessionFixture keeps the connecting end as a transport and drives the receiving
 * end's raw streams by hand, so a test can write exact bytes and read back exactly what was sent;
 * run_awaitable runs each step to its end on a fresh io_context. Other tests cover an early stream
 * end, concurrent senders on one transport, closing and losing the connection, and how a loopback
 * peer address marks a session as relayed.
 */
#include "brivel/transport/session_transport.hpp"

#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "brivel/transport/memory_stream.hpp"
#include "run_awaitable.hpp"

namespace brivel::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::run_awaitable;
using Bytes = std::vector<std::uint8_t>;

Digest32 digest(std::uint8_t first) {
    Digest32 d{};
    // Bytes count up from `first` and wrap at 256, so digests made from different starts differ.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

// The announced length is its own argument, so a test can write a header that disagrees with its
// payload or announces more than the limit.
Bytes frame(std::uint32_t length, Bytes payload) {
    Bytes out(4 + payload.size());
    // Byte i takes the bits from 31 - 8i down, so 33 is written as 00 00 00 21.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

Bytes frame(const Bytes& payload) {
    return frame(static_cast<std::uint32_t>(payload.size()), payload);
}

// The connecting end as a session transport; the receiving end's raw streams stand for the other PC.
struct SessionFixture : ::testing::Test {
    // Members are initialized in declaration order, so session exists before the references into
    // its receiving end are taken and before its connecting end is moved out below.
    MemorySession session = make_memory_session({.stream_capacity = 1 << 20});
    MemorySendStream& peer_send = *session.receiving.send;
    MemoryRecvStream& peer_recv = *session.receiving.recv;
    std::shared_ptr<SessionTransport> transport = std::move(session.connecting).into_transport();

    // Each helper runs its step on its own io_context until it ends, so a step that needs the
    // other side to act would never finish. That is why every write here must fit in the stream's
    // capacity of 1 << 20 bytes.
    void peer_writes(const Bytes& bytes) { ASSERT_TRUE(run_awaitable(peer_send.write_all(bytes))); }
    void peer_finishes() { ASSERT_TRUE(run_awaitable(peer_send.finish())); }
    Bytes peer_reads(std::size_t count) {
        Bytes bytes(count);
        EXPECT_TRUE(run_awaitable(peer_recv.read_exact(bytes)));
        return bytes;
    }
    std::expected<void, TransportError> send(const SessionMessage& message) {
        return run_awaitable(send_session_message(*transport, message));
    }
    [[nodiscard]] std::expected<SessionMessage, TransportError> recv() {
        return run_awaitable(recv_session_message(*transport));
    }
};

TEST_F(SessionFixture, WorkedExamplesHaveTheirFrameBytes) {
    // PakeConfirm's payload is the tag 0x02 and a 32-byte digest, 33 bytes in all.
    Bytes pake_confirm_frame = frame(33, {0x02});
    const Digest32 tag = digest(0xC0);
    pake_confirm_frame.insert(pake_confirm_frame.end(), tag.begin(), tag.end());
    // For FileChunk{0, 0, {0xAB}}, the tag 7, index 0, offset 0, data length 1 and the data byte
    // make the payload length 5.
    const std::pair<SessionMessage, Bytes> cases[] = {
        {CheckOnly{}, {0x00, 0x00, 0x00, 0x01, 0x09}},
        {CheckConfirmed{}, {0x00, 0x00, 0x00, 0x01, 0x0A}},
        {FileChunk{0, 0, {0xAB}}, {0x00, 0x00, 0x00, 0x05, 0x07, 0x00, 0x00, 0x01, 0xAB}},
        {PakeConfirm{tag}, pake_confirm_frame},
    };
    // Each case is checked both ways: what send writes is compared byte for byte, then the peer
    // writes the same bytes and recv must decode them back into the message.
    for (const auto& [message, bytes] : cases) {
        ASSERT_TRUE(send(message));
        EXPECT_EQ(peer_reads(bytes.size()), bytes);
        peer_writes(bytes);
        EXPECT_EQ(recv(), message);
    }
}

TEST_F(SessionFixture, EveryVariantArrivesAsSent) {
    // The list covers extremes: UINT32_MAX and UINT64_MAX numbers, non-ASCII text, a 64 KiB chunk
    // and empty lists.
    const SessionMessage messages[] = {
        PakeStart{{0x01, 0x02, 0x03}},
        PakeReply{Bytes(200, 0x5A), digest(1)},
        PakeConfirm{digest(2)},
        SignInRefused{"wrong number"},
        Offer{"Büro-PC", {{"photos/été.jpg", 1'000'000'000'000, digest(3)}, {"empty", 0, digest(4)}}},
        OfferAccepted{{0, 65536, UINT64_MAX}},
        TransferRefused{"too many files"},
        FileChunk{UINT32_MAX, UINT64_MAX, Bytes(65536, 0x77)},
        FinalReport{{{1, "disk full"}, {7, "name not allowed"}}},
        CheckOnly{},
        CheckConfirmed{},
        Offer{"", {}},
        FinalReport{},
    };
    // Here the peer is a full transport as well, so both ends use send_session_message and
    // recv_session_message.
    auto peer = std::move(session.receiving).into_transport();
    for (const auto& message : messages) {
        ASSERT_TRUE(run_awaitable(send_session_message(*peer, message)));
        EXPECT_EQ(recv(), message) << "tag " << message.index();
    }
}

TEST_F(SessionFixture, LargestPayloadTravelsAndOneByteMoreIsRefusedUnwritten) {
    // Tag, index 0, offset 0, a 4-byte length, and the data: 4,194,304 bytes of payload.
    const FileChunk largest{0, 0, Bytes(max_frame_payload - 7, 0x42)};
    // The full encoding is exactly the limit, so this is the largest message that may travel.
    ASSERT_EQ(encode_session_message(largest).size(), max_frame_payload);
    auto peer = std::move(session.receiving).into_transport();
    // Both ends run on one pool: the waits of one end must not outlive the executor they were made on.
    asio::thread_pool pool(2);
    // The 4,194,304-byte frame is larger than the 1 << 20-byte stream capacity. The receive must
    // already be running while the send is in progress, or the send could not finish.
    auto received = asio::co_spawn(pool, recv_session_message(*peer), asio::use_future);
    auto sent = asio::co_spawn(pool, send_session_message(*transport, largest), asio::use_future);
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(received.get(), SessionMessage(largest));

    FileChunk too_large = largest;
    too_large.data.push_back(0x42);
    EXPECT_EQ(send(too_large), std::unexpected(TransportError::MessageTooLarge{}));
    // Nothing of it was written: the next frame is the first the peer sees.
    ASSERT_TRUE(send(CheckOnly{}));
    EXPECT_EQ(run_awaitable(recv_session_message(*peer)), SessionMessage(CheckOnly{}));
}

TEST_F(SessionFixture, OversizedOfferIsRefused) {
    Offer offer{"sender", {}};
    // 2100 names of over 2000 bytes give at least 2100 * 2000 = 4,200,000 bytes of names alone,
    // above the 4,194,304-byte limit.
    for (int i = 0; i < 2100; ++i) offer.files.push_back({std::string(2000, 'n') + std::to_string(i), 1, digest(0)});
    EXPECT_EQ(send(offer), std::unexpected(TransportError::MessageTooLarge{}));
}

TEST_F(SessionFixture, AnnouncedLengthOverTheLimitIsRefusedAfterTheHeaderOnly) {
    // A header announcing one byte over the limit, with no payload after it. The next frame must
    // still decode, so the refusal consumes only those four header bytes.
    peer_writes(frame(max_frame_payload + 1, {}));
    peer_writes(frame({0x09}));
    EXPECT_EQ(recv(), std::unexpected(TransportError::MessageTooLarge{}));
    EXPECT_EQ(recv(), SessionMessage(CheckOnly{}));
}

TEST_F(SessionFixture, UndecodablePayloadsGiveProtocol) {
    // The cases are: an empty payload; unknown tags 11 and 255, the second as the varint FF 01; a
    // SignInRefused text whose two bytes are not valid UTF-8; a chunk that announces 5 data bytes
    // and carries 1; and a PakeConfirm with 2 of its 32 digest bytes.
    const std::pair<Bytes, std::string> cases[] = {
        {{}, "protocol encode/decode failed: unexpected end of input"},
        {{0x0B}, "protocol encode/decode failed: unknown variant tag 11"},
        {{0xFF, 0x01}, "protocol encode/decode failed: unknown variant tag 255"},
        {{0x03, 0x02, 0xC3, 0x28}, "protocol encode/decode failed: invalid UTF-8 in text"},
        {{0x07, 0x00, 0x00, 0x05, 0xAB}, "protocol encode/decode failed: unexpected end of input"},
        {{0x02, 0x01, 0x02}, "protocol encode/decode failed: unexpected end of input"},
    };
    for (const auto& [payload, text] : cases) {
        // Each payload is framed with its true length, so the frame is whole and only decoding
        // fails; the stream stays usable for the next case.
        peer_writes(frame(payload));
        auto result = recv();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<TransportError::Protocol>());
        EXPECT_EQ(result.error().display(), text);
    }
}

TEST_F(SessionFixture, BytesAfterACompleteMessageAreIgnored) {
    // CheckOnly needs only its tag. The three extra bytes in its frame are dropped with that
    // frame, and the next read starts at the next header.
    peer_writes(frame({0x09, 0xFF, 0xFF, 0xFF}));
    peer_writes(frame({0x0A}));
    EXPECT_EQ(recv(), SessionMessage(CheckOnly{}));
    EXPECT_EQ(recv(), SessionMessage(CheckConfirmed{}));
}

// The count is of the bytes of the field being read when the stream ended: none at the start or
// between frames, 2 of the 4 length bytes, and 2 of the 5 payload bytes.
TEST(SessionEarlyEnd, ReadReportsHowManyBytesOfTheFieldHadArrived) {
    const std::pair<Bytes, std::string> cases[] = {
        {{}, "QUIC read failed: stream finished early (0 bytes read)"},
        {frame({0x09}), "QUIC read failed: stream finished early (0 bytes read)"},  // between frames
        {{0x00, 0x00}, "QUIC read failed: stream finished early (2 bytes read)"},   // inside the length
        {{0x00, 0x00, 0x00, 0x05, 0x07, 0x00}, "QUIC read failed: stream finished early (2 bytes read)"},
    };
    for (const auto& [written, text] : cases) {
        auto session = make_memory_session();
        ASSERT_TRUE(run_awaitable(session.receiving.send->write_all(written)));
        ASSERT_TRUE(run_awaitable(session.receiving.send->finish()));
        auto transport = std::move(session.connecting).into_transport();
        auto result = run_awaitable(recv_session_message(*transport));
        // The second case first gives a complete CheckOnly, and the early end shows on the read
        // after it.
        if (result && std::holds_alternative<CheckOnly>(*result))
            result = run_awaitable(recv_session_message(*transport));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<TransportError::Read>());
        EXPECT_EQ(result.error().display(), text);
    }
}

// Many tasks on a multi-threaded pool send at once over a stream that makes writers wait part-way through
// a frame; the receiver must still see whole frames, each sender's in its own order.
TEST(SessionConcurrency, ConcurrentSendersNeverInterleave) {
    constexpr int senders = 8;
    constexpr int frames_each = 40;
    // 8 senders each send 40 frames of 3000 to 3000 + 17 * 39 = 3663 data bytes through a stream
    // capacity of 1000, so each frame has to wait for the reader several times part-way through.
    auto session = make_memory_session({.stream_capacity = 1000});
    // The raw send half is kept before the move, so the finisher can end the stream once the
    // senders are done.
    MemorySendStream& send_half = *session.connecting.send;
    auto sending = std::move(session.connecting).into_transport();
    auto receiving = std::move(session.receiving).into_transport();
    asio::thread_pool pool(4);

    std::vector<std::future<bool>> sent;
    for (int id = 0; id < senders; ++id) {
        auto sender = [](std::shared_ptr<SessionTransport> transport, int sender_id) -> asio::awaitable<bool> {
            for (int i = 0; i < frames_each; ++i) {
                // The index is the sender, the offset is the frame number and every data byte is
                // the sender id, so the receiver can check order, size and mixing from each chunk
                // alone.
                const FileChunk chunk{static_cast<std::uint32_t>(sender_id), static_cast<std::uint64_t>(i),
                                      Bytes(3000 + 17 * i, static_cast<std::uint8_t>(sender_id))};
                if (!co_await send_session_message(*transport, chunk)) co_return false;
            }
            co_return true;
        };
        sent.push_back(asio::co_spawn(pool, sender(sending, id), asio::use_future));
    }
    auto receiver = [](std::shared_ptr<SessionTransport> transport) -> asio::awaitable<std::string> {
        std::map<std::uint32_t, std::uint64_t> next_offset;
        for (int n = 0; n < senders * frames_each; ++n) {
            auto message = co_await recv_session_message(*transport);
            if (!message) co_return message.error().display();
            const auto* chunk = std::get_if<FileChunk>(&*message);
            if (chunk == nullptr) co_return "not a chunk";
            // Each sender's offsets must arrive as 0, 1, 2 and so on; the map's operator[] starts
            // a sender it has not seen at 0.
            if (chunk->offset != next_offset[chunk->file_index]++) co_return "out of order";
            if (chunk->data.size() != 3000 + 17 * chunk->offset) co_return "wrong size";
            for (std::uint8_t byte : chunk->data) {
                if (byte != chunk->file_index) co_return "mixed frame";
            }
        }
        co_return "";
    };
    auto received = asio::co_spawn(pool, receiver(receiving), asio::use_future);
    // Mixed frames would leave the receiver waiting for bytes that never come, or make it stop early with
    // writers waiting for room: ending the stream, or the connection, ends either wait.
    std::thread finisher([&] {
        // Every sender is waited for, however it ended, before the stream is finished, so a
        // receiver still waiting is woken and not left hanging.
        for (auto& s : sent) s.wait();
        (void)run_awaitable(send_half.finish());
    });
    const std::string verdict = received.get();
    // On a bad verdict, closing the connection releases senders still waiting for room, so their
    // futures become ready and the finisher can join.
    if (!verdict.empty()) sending->connection().close(1, "receiver gave up");
    finisher.join();
    EXPECT_EQ(verdict, "");
    for (auto& s : sent) EXPECT_TRUE(s.get());
}

TEST(SessionEnd, CloseDoneEndsBothSidesAndFailsSendAndReceive) {
    auto session = make_memory_session();
    auto connecting = std::move(session.connecting).into_transport();
    auto receiving = std::move(session.receiving).into_transport();
    asio::io_context io;
    // Both waits start on one io_context before any close, so the closes must wake coroutines that
    // are already waiting.
    auto peer_waits = asio::co_spawn(io, wait_session_closed(*receiving), asio::use_future);
    auto peer_receives = asio::co_spawn(io, recv_session_message(*receiving), asio::use_future);
    io.poll();  // both are waiting now

    // Closing with close_connection_done gives code 0 and the reason "done": the peer sees
    // ClosedByPeer with them, and the closing end sees ClosedLocally.
    close_connection_done(connecting->connection());
    close_connection_done(connecting->connection());  // a second close changes nothing
    // The receiving end then closes too, yet the peer still reports the first close it saw.
    close_connection_done(receiving->connection());
    io.run();

    const ConnectionEnd peer_end = peer_waits.get();
    EXPECT_EQ(peer_end.kind, ConnectionEnd::Kind::ClosedByPeer);
    EXPECT_EQ(peer_end.code, 0u);
    EXPECT_EQ(peer_end.reason, "done");
    EXPECT_EQ(run_awaitable(wait_session_closed(*connecting)).kind, ConnectionEnd::Kind::ClosedLocally);

    auto received = peer_receives.get();
    ASSERT_FALSE(received);
    EXPECT_TRUE(received.error().is<TransportError::Read>());
    // After the close, sending fails with Write, just as the waiting receive failed with Read.
    auto sent = run_awaitable(send_session_message(*connecting, CheckOnly{}));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is<TransportError::Write>());
}

TEST(SessionEnd, ResetStreamFailsTheReader) {
    auto session = make_memory_session();
    MemorySendStream& peer_send = *session.receiving.send;
    auto transport = std::move(session.connecting).into_transport();
    ASSERT_TRUE(run_awaitable(peer_send.write_all(frame({0x09}))));
    // A whole frame was written before the reset, yet the read fails with the reset's code 7
    // rather than handing out that frame.
    peer_send.reset(7);
    auto result = run_awaitable(recv_session_message(*transport));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "QUIC read failed: stream reset by peer: error 7");
}

TEST(SessionEnd, LostConnectionEndsBothSides) {
    auto session = make_memory_session();
    // Losing the connection on one side ends both: the other side reports the reason, and the
    // losing side reports Lost.
    session.receiving.connection->lose("path gone");
    EXPECT_EQ(run_awaitable(session.connecting.connection->closed()).display(), "connection lost: path gone");
    EXPECT_EQ(run_awaitable(session.receiving.connection->closed()).kind, ConnectionEnd::Kind::Lost);
}

// The relay bridge is a local socket, so a relayed session's other end is a loopback address; a direct one's
// never is.
TEST(SessionTransport, IsRelayedWhenTheOtherEndIsALoopbackAddress) {
    struct Case {
        const char* address;
        bool relayed;
    };
    // Every 127.x.x.x address and ::1 count as loopback; a v4-mapped IPv6 address of a host that
    // is not loopback does not. The port 4433 plays no part.
    for (const Case c : {Case{"127.0.0.1", true}, Case{"127.4.5.6", true}, Case{"::1", true}, Case{"192.0.2.7", false},
                         Case{"2001:db8::7", false}, Case{"::ffff:192.0.2.7", false}}) {
        MemorySessionOptions options;
        options.receiving_address = asio::ip::udp::endpoint(asio::ip::make_address(c.address), 4433);
        auto session = make_memory_session(options);
        const auto transport = std::move(session.connecting).into_transport();
        EXPECT_EQ(is_relayed(*transport), c.relayed) << c.address;
    }
}

}  // namespace
}  // namespace brivel::transport
