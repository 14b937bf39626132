/*
 * Splits a batch of datagrams of segment_size bytes each, the last possibly shorter, into pieces.
 * Runs of ordinary datagrams stay one span, and each decodable control datagram becomes its own
 * piece carrying its message. Oversized datagrams are dropped and only counted, along with the
 * longest length seen.
 */
#include "brivel/transport/relay_batch.hpp"

#include <algorithm>

#include "brivel/transport/relay_frame.hpp"

namespace brivel::transport {

SplitRelayBatch split_relay_batch(std::span<const std::uint8_t> batch, std::size_t segment_size) {
    SplitRelayBatch split;
    // A zero segment size would never advance the loop.
    segment_size = std::max<std::size_t>(segment_size, 1);
    std::size_t run_start = 0;
    auto end_run = [&](std::size_t at) {
        if (at > run_start) split.pieces.push_back({batch.subspan(run_start, at - run_start), std::nullopt});
    };
    std::size_t offset = 0;
    for (; offset < batch.size(); offset += segment_size) {
        // For example, 3000 bytes at a segment size of 1200 give datagrams of 1200, 1200 and 600.
        auto datagram = batch.subspan(offset, std::min(segment_size, batch.size() - offset));
        if (datagram.size() > relay_datagram_limit) {
            end_run(offset);
            run_start = offset + datagram.size();
            ++split.oversized;
            split.longest_oversized = std::max(split.longest_oversized, datagram.size());
            continue;
        }
        if (auto control = decode_relay_control(datagram)) {
            end_run(offset);
            run_start = offset + datagram.size();
            split.pieces.push_back({datagram, std::move(control)});
        }
    }
    end_run(batch.size());
    // An empty datagram is a batch of nothing but still one datagram to pass on.
    if (batch.empty()) split.pieces.push_back({batch, std::nullopt});
    return split;
}

}  // namespace brivel::transport
