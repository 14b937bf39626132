// Datagrams on a relay path arrive and leave in batches: one buffer of equal-sized segments from one sender,
// the last segment possibly shorter (a single datagram is a batch of one). Splitting a batch keeps the order:
// control datagrams one by one, and the data between them as runs that can leave again as one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brivel/transport/relay_control.hpp"

namespace brivel::transport {

struct RelayBatchPiece {
    std::span<const std::uint8_t> bytes;  // one control datagram, or a run of whole data datagrams
    std::optional<RelayControlDatagram> control;
};

struct SplitRelayBatch {
    std::vector<RelayBatchPiece> pieces;
    // Datagrams over `relay_datagram_limit` bytes, left out of the pieces, and the longest of them.
    std::size_t oversized = 0;
    std::size_t longest_oversized = 0;
};

SplitRelayBatch split_relay_batch(std::span<const std::uint8_t> batch, std::size_t segment_size);

}  // namespace brivel::transport
