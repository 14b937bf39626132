// Datagram input and output in batches: many equal-sized datagrams leave in one system call (segmentation
// offload), and datagrams that arrive back to back come in as one coalesced buffer. Where the system offers
// neither, the same calls fall back to one datagram at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "brivel/transport/socket_address.hpp"

namespace brivel::transport {

// The most datagrams one batch carries: their total must fit one UDP datagram's length field.
inline constexpr std::size_t udp_batch_max_segments = 54;
// Room for one coalesced receive.
inline constexpr std::size_t udp_receive_buffer_size = 65536;

class UdpBatchIo {
public:
    // Turns on coalesced receiving and larger socket buffers where the system allows; failures change nothing.
    explicit UdpBatchIo(int descriptor);

    struct Received {
        std::size_t size = 0;          // bytes in the buffer
        std::size_t segment_size = 0;  // each datagram's size (the last may be shorter)
        SocketAddress from;
    };
    // One receive without waiting; the error is the errno (EAGAIN when nothing is waiting).
    [[nodiscard]] std::expected<Received, int> receive(std::span<std::uint8_t> buffer) const;

    // Sends `data` as datagrams of `segment_size` bytes, the last one possibly shorter, to `to`, without
    // waiting. The error is the errno (EAGAIN when the socket's buffer is full; nothing was sent then).
    [[nodiscard]] std::expected<void, int> send(const SocketAddress& to, std::span<const std::uint8_t> data,
                                                std::size_t segment_size);

private:
    [[nodiscard]] std::expected<void, int> send_one_by_one(const SocketAddress& to, std::span<const std::uint8_t> data,
                                                           std::size_t segment_size) const;

    int descriptor_;
    bool segmentation_offload_ = true;
};

}  // namespace brivel::transport
