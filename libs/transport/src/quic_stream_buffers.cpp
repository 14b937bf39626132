/*
 * Keeps one stream's bytes in fixed-size chunks held in deques. SendBuffer tags each chunk with
 * the stream offset of its first byte and tracks acknowledged, sent and written offsets. Room and
 * commit fill the tail, unsent_pieces points into chunks from the sent offset, and
 * acknowledge_until drops fully acknowledged head chunks. RecvBuffer appends into vector chunks,
 * and read drains the oldest one through its cursor. Both recycle up to spare_chunks arrays.
 */
#include "quic_stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace brivel::transport {

namespace {

// Chunks kept for reuse: enough for a full send window, so that a steady transfer allocates nothing.
constexpr std::size_t spare_chunks = 40;

}  // namespace

// Each pass fills at most the rest of the tail chunk: 600 KiB appended to an empty buffer fill two
// 256 KiB chunks and then 88 KiB of a third.
void SendBuffer::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto space = room();
        const std::size_t count = std::min(bytes.size(), space.size());
        std::memcpy(space.data(), bytes.data(), count);
        commit(count);
        bytes = bytes.subspan(count);
    }
}

std::span<std::uint8_t> SendBuffer::room() {
    if (chunks_.empty() || chunks_.back().size == chunk_size) {
        Chunk chunk;
        if (spare_.empty()) {
            chunk.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
        } else {
            chunk.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        // Starting at end_ keeps chunk offsets contiguous. Unwritten bytes of a new or recycled
        // array are never read, since only committed bytes are offered.
        chunk.start = end_;
        chunks_.push_back(std::move(chunk));
    }
    Chunk& tail = chunks_.back();
    return {tail.bytes.get() + tail.size, chunk_size - tail.size};
}

void SendBuffer::commit(std::size_t count) {
    chunks_.back().size += count;
    end_ += count;
}

std::size_t SendBuffer::unsent_pieces(ngtcp2_vec* pieces, std::size_t capacity) const {
    std::size_t count = 0;
    for (const Chunk& chunk : chunks_) {
        if (count == capacity) break;
        const std::uint64_t chunk_end = chunk.start + chunk.size;
        if (chunk_end <= sent_) continue;
        // In the first partly sent chunk the piece begins at sent_: start 262144, size 262144 and
        // sent_ 300000 give a skip of 37856 and a length of 224288.
        const std::size_t skip = sent_ > chunk.start ? static_cast<std::size_t>(sent_ - chunk.start) : 0;
        pieces[count].base = chunk.bytes.get() + skip;
        pieces[count].len = chunk.size - skip;
        ++count;
    }
    return count;
}

void SendBuffer::acknowledge_until(std::uint64_t offset) {
    acked_ = std::max(acked_, std::min(offset, end_));
    while (!chunks_.empty()) {
        Chunk& head = chunks_.front();
        const bool full = head.size == chunk_size;
        // Stops at the first chunk with an unacknowledged byte. A partly filled tail ending at
        // end_ is kept even when fully acknowledged, since room still fills it.
        if (head.start + head.size > acked_ || (!full && head.start + head.size == end_)) break;
        if (spare_.size() < spare_chunks) spare_.push_back(std::move(head.bytes));
        chunks_.pop_front();
    }
}

void RecvBuffer::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (chunks_.empty() || chunks_.back().bytes.size() == chunks_.back().bytes.capacity()) {
            Chunk chunk;
            if (!spare_.empty()) {
                chunk.bytes = std::move(spare_.back());
                spare_.pop_back();
                chunk.bytes.clear();
            }
            chunk.bytes.reserve(chunk_size);
            chunks_.push_back(std::move(chunk));
        }
        auto& tail = chunks_.back().bytes;
        // The fill limit is the vector's capacity, so this insert never reallocates the reserved
        // vector.
        const std::size_t count = std::min(bytes.size(), tail.capacity() - tail.size());
        tail.insert(tail.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        size_ += count;
        bytes = bytes.subspan(count);
    }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> target) {
    std::size_t done = 0;
    while (done < target.size() && size_ > 0) {
        Chunk& head = chunks_.front();
        const std::size_t count = std::min(target.size() - done, head.bytes.size() - head.read);
        std::memcpy(target.data() + done, head.bytes.data() + head.read, count);
        head.read += count;
        done += count;
        size_ -= count;
        if (head.read < head.bytes.size()) continue;
        if (chunks_.size() == 1) {
            // The last chunk stays, emptied, for what arrives next.
            head.bytes.clear();
            head.read = 0;
        } else {
            if (spare_.size() < spare_chunks) spare_.push_back(std::move(head.bytes));
            chunks_.pop_front();
        }
    }
    return done;
}

}  // namespace brivel::transport
