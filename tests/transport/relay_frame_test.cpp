/*
 * Checks the relay stream framing. append_relay_frame writes a two-byte big-endian length followed
 * by the datagram, and RelayFrameReader is filled through free_space and commit and hands out
 * whole frames from next. read_all drives the reader the way socket reads would: it copies at most
 * `piece` bytes into the free space, commits them, then drains next until next gives neither a
 * frame nor an oversized length. Once a length over the limit is seen, it stops feeding bytes.
 */
#include "brivel/transport/relay_frame.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace brivel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds `stream` to the reader in pieces of `piece` bytes and collects what it hands out.
struct Collected {
    std::vector<Bytes> frames;
    std::optional<std::size_t> oversized;
};

Collected read_all(const Bytes& stream, std::size_t piece) {
    RelayFrameReader reader;
    Collected collected;
    std::size_t offset = 0;
    while (offset < stream.size() && !collected.oversized) {
        auto space = reader.free_space();
        // Each round copies the smallest of the piece size, the reader's free space and what is
        // left, so the reader's space is never overrun and pieces of 1 byte split every header.
        auto count = std::min({piece, space.size(), stream.size() - offset});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, space.begin());
        reader.commit(count);
        offset += count;
        // Every complete frame is drained before more bytes are fed; the third alternative means
        // the reader needs more bytes.
        while (true) {
            auto next = reader.next();
            if (auto* frame = std::get_if<RelayFrameReader::Frame>(&next)) {
                // The frame's bytes are copied out before the reader is fed again.
                collected.frames.emplace_back(frame->datagram.begin(), frame->datagram.end());
            } else if (auto* oversized = std::get_if<RelayFrameReader::Oversized>(&next)) {
                collected.oversized = oversized->length;
                break;
            } else {
                break;
            }
        }
    }
    return collected;
}

Bytes datagram_of(std::size_t size, std::uint8_t seed) {
    Bytes datagram(size);
    // seed + i * 7, taken modulo 256, gives each datagram its own pattern, so a shifted or
    // mixed-up frame fails the comparison.
    for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(seed + i * 7);
    return datagram;
}

TEST(RelayFrame, FrameIsTheBigEndianLengthThenTheDatagram) {
    Bytes out;
    append_relay_frame(out, Bytes{0xAB, 0xCD, 0xEF});
    EXPECT_EQ(out, (Bytes{0x00, 0x03, 0xAB, 0xCD, 0xEF}));
    out.clear();
    append_relay_frame(out, datagram_of(2048, 1));
    // 2048 is 0x0800, so the header is 08 00 and the whole frame is 2 + 2048 = 2050 bytes.
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out.size(), 2050u);
}

TEST(RelayFrame, ReaderHandsOutWholeFramesHoweverTheStreamIsCut) {
    // Sizes 0, 1 and the limit 2048 cover the edges.
    std::vector<Bytes> datagrams = {datagram_of(0, 0), datagram_of(1, 1), datagram_of(2048, 2), datagram_of(1200, 3)};
    // Enough frames that the reader has to move its unread bytes to the front of its buffer.
    for (int i = 0; i < 60; ++i) datagrams.push_back(datagram_of(1000 + i, static_cast<std::uint8_t>(i)));
    Bytes stream;
    for (const auto& datagram : datagrams) append_relay_frame(stream, datagram);
    // The piece sizes cut inside headers (1, 2, 3), inside datagrams (1000), at one limit-sized
    // frame (2050) and far beyond one frame (65536).
    for (std::size_t piece : {1u, 2u, 3u, 1000u, 2050u, 65536u}) {
        auto collected = read_all(stream, piece);
        EXPECT_EQ(collected.frames, datagrams) << "pieces of " << piece;
        EXPECT_FALSE(collected.oversized);
    }
}

// A valid 2048-byte frame is followed by a header that announces 2049, one over the limit. The
// first frame must still be handed out before the oversized report.
TEST(RelayFrame, LengthOverTheLimitIsOversizedAfterTheFramesBeforeIt) {
    Bytes stream;
    append_relay_frame(stream, datagram_of(2048, 9));
    stream.push_back(0x08);
    stream.push_back(0x01);  // 2049
    stream.resize(stream.size() + 2049);
    auto collected = read_all(stream, 65536);
    ASSERT_EQ(collected.frames.size(), 1u);
    EXPECT_EQ(collected.frames[0], datagram_of(2048, 9));
    EXPECT_EQ(collected.oversized, 2049u);
}

TEST(RelayFrame, OversizedIsSeenFromTheHeaderAlone) {
    // 0xFF 0xFF is 65535, and it is reported from the two header bytes alone, with no datagram
    // bytes after them.
    auto collected = read_all(Bytes{0xFF, 0xFF}, 2);
    EXPECT_EQ(collected.oversized, 65535u);
}

}  // namespace
}  // namespace brivel::transport
