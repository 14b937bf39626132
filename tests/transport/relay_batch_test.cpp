/*
 * Checks how split_relay_batch cuts one received batch into pieces. A batch is a row of datagrams,
 * each segment_size long except perhaps the last. Each run of data datagrams becomes one piece
 * that points into the batch, each control datagram becomes its own piece, and datagrams over the
 * limit are counted rather than kept. batch_of joins datagrams the way a batch arrives, and
 * describe turns the pieces into text so each test compares one vector of strings.
 */
#include "brivel/transport/relay_batch.hpp"

#include <gtest/gtest.h>

#include "brivel/transport/relay_frame.hpp"

namespace brivel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One piece as text: "data:<datagrams>x<size>" or "control".
std::vector<std::string> describe(const SplitRelayBatch& split, std::size_t segment_size) {
    std::vector<std::string> described;
    for (const auto& piece : split.pieces) {
        if (piece.control) {
            described.push_back("control");
        } else {
            // A run's datagram count is its size divided by segment_size, rounded up, so a shorter
            // last datagram still counts as one: 4300 bytes at 1200 give (4300 + 1199) / 1200 = 4.
            // An empty piece counts as one datagram, as in the empty-batch case.
            auto count = piece.bytes.empty() ? 1 : (piece.bytes.size() + segment_size - 1) / segment_size;
            described.push_back("data:" + std::to_string(count) + "x" + std::to_string(piece.bytes.size()));
        }
    }
    return described;
}

Bytes batch_of(const std::vector<Bytes>& datagrams) {
    Bytes batch;
    for (const auto& datagram : datagrams) batch.insert(batch.end(), datagram.begin(), datagram.end());
    return batch;
}

TEST(RelayBatch, DataStaysOneRunAndAShorterLastDatagramJoinsIt) {
    auto batch = batch_of({Bytes(1200, 1), Bytes(1200, 2), Bytes(1200, 3), Bytes(700, 4)});
    auto split = split_relay_batch(batch, 1200);
    EXPECT_EQ(describe(split, 1200), (std::vector<std::string>{"data:4x4300"}));
    // The data piece starts at the batch's own first byte, so the run is not copied out of the
    // batch.
    EXPECT_EQ(split.pieces[0].bytes.data(), batch.data());
    EXPECT_EQ(split.oversized, 0u);
}

TEST(RelayBatch, ControlDatagramsSplitTheRuns) {
    auto cookie = encode_relay_control(RelayCookie{7});
    // Each datagram here is 13 bytes, the size of an encoded cookie (5 header bytes and 8 value
    // bytes), so every segment is a whole datagram.
    auto batch = batch_of({Bytes(13, 1), cookie, Bytes(13, 2), Bytes(13, 3), cookie});
    auto split = split_relay_batch(batch, 13);
    EXPECT_EQ(describe(split, 13), (std::vector<std::string>{"data:1x13", "control", "data:2x26", "control"}));
    EXPECT_EQ(split.pieces[1].control, RelayControlDatagram{RelayCookie{7}});
}

TEST(RelayBatch, ShortControlDatagramAtTheEndIsControl) {
    // The encoded joined message is 5 bytes, shorter than the 1200-byte segment, so it is the
    // batch's short last datagram; it must still be taken as control and not join the data run.
    auto batch = batch_of({Bytes(1200, 1), encode_relay_control(RelayJoined{})});
    EXPECT_EQ(describe(split_relay_batch(batch, 1200), 1200), (std::vector<std::string>{"data:1x1200", "control"}));
}

TEST(RelayBatch, DatagramsOverTheLimitAreLeftOut) {
    // Three datagrams of 2049 bytes, one over relay_datagram_limit (2048, as the last case shows),
    // are all dropped. oversized counts them, and longest_oversized keeps the greatest length.
    auto split = split_relay_batch(Bytes(3 * 2049, 0), 2049);
    EXPECT_TRUE(split.pieces.empty());
    EXPECT_EQ(split.oversized, 3u);
    EXPECT_EQ(split.longest_oversized, 2049u);

    auto single = split_relay_batch(Bytes(4000, 0), 4000);
    EXPECT_EQ(single.oversized, 1u);
    EXPECT_EQ(single.longest_oversized, 4000u);

    // A datagram of exactly the limit is still data.
    auto at_limit = split_relay_batch(Bytes(relay_datagram_limit, 0), relay_datagram_limit);
    EXPECT_EQ(describe(at_limit, relay_datagram_limit), (std::vector<std::string>{"data:1x2048"}));
}

TEST(RelayBatch, EmptyDatagramIsOneDataPiece) {
    // An empty batch with segment size 0 still gives one empty data piece, not an empty list.
    auto split = split_relay_batch({}, 0);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_FALSE(split.pieces[0].control);
    EXPECT_TRUE(split.pieces[0].bytes.empty());
}

}  // namespace
}  // namespace brivel::transport
