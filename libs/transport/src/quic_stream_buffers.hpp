// The byte buffers of one QUIC stream. The send buffer keeps every byte until the peer acknowledges it (the
// QUIC library retransmits from it by pointer); the receive buffer holds what arrived in order until it is
// read. Neither is thread-safe: both live on their endpoint's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace brivel::transport {

class SendBuffer {
public:
    static constexpr std::size_t chunk_size = 256 * 1024;

    // Bytes written and not yet acknowledged, sent or not.
    std::uint64_t buffered() const { return end_ - acked_; }
    std::uint64_t unsent() const { return end_ - sent_; }

    // Copies `bytes` in; they stay at stable addresses until acknowledged.
    void append(std::span<const std::uint8_t> bytes);
    // Room after the last byte (a fresh chunk when the last one is full), to be filled and then committed;
    // what lies there is not part of the buffer until `commit`.
    std::span<std::uint8_t> room();
    void commit(std::size_t count);
    // The unsent bytes from the first unsent one, as at most `capacity` pieces.
    std::size_t unsent_pieces(ngtcp2_vec* pieces, std::size_t capacity) const;
    void mark_sent(std::size_t count) { sent_ += count; }
    // Everything below `offset` is acknowledged; whole chunks below it are recycled.
    void acknowledge_until(std::uint64_t offset);

private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint64_t start = 0;  // stream offset of bytes[0]
        std::size_t size = 0;
    };
    std::deque<Chunk> chunks_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
    std::uint64_t acked_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t end_ = 0;
};

class RecvBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::span<const std::uint8_t> bytes);
    // Moves up to `target.size()` bytes out; returns how many.
    std::size_t read(std::span<std::uint8_t> target);

private:
    static constexpr std::size_t chunk_size = 256 * 1024;
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::size_t read = 0;
    };
    std::deque<Chunk> chunks_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t size_ = 0;
};

}  // namespace brivel::transport
