// Datagrams over a TCP relay: each one travels as a frame, its length as an unsigned 16-bit big-endian
// number followed by its bytes. The reader collects stream bytes and hands out whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace brivel::transport {

// The largest datagram a relay path carries, in either direction.
inline constexpr std::size_t relay_datagram_limit = 2048;
inline constexpr std::size_t relay_frame_header_size = 2;

// Appends the frame of `datagram` (at most 65,535 bytes) to `out`.
void append_relay_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> datagram);

class RelayFrameReader {
public:
    // A whole frame's datagram; valid until the next call of `free_space` or `next`.
    struct Frame {
        std::span<const std::uint8_t> datagram;
    };
    // The stream announced a datagram longer than the limit; nothing after it can be trusted.
    struct Oversized {
        std::size_t length = 0;
    };
    struct NeedMore {};
    using Result = std::variant<Frame, Oversized, NeedMore>;

    explicit RelayFrameReader(std::size_t datagram_limit = relay_datagram_limit, std::size_t capacity = 64 * 1024);

    // Where the next stream bytes go (never empty); `commit` says how many arrived there.
    std::span<std::uint8_t> free_space();
    void commit(std::size_t count);

    Result next();

    // Bytes received and not yet handed out as frames.
    std::size_t buffered() const { return end_ - begin_; }

private:
    std::size_t limit_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace brivel::transport
