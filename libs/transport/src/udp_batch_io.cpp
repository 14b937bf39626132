/*
 * Sends and receives UDP datagrams in batches on a raw descriptor, using Linux offloads. The
 * constructor asks for receive coalescing and larger socket buffers. receive reads one possibly
 * coalesced datagram and reports its segment size. send hands a run of equal-size segments to the
 * kernel in one call with segmentation offload, and falls back to sendmmsg of each segment. The
 * fallback is remembered in segmentation_offload_, so after one refusal every later send goes one
 * by one.
 */
#include "brivel/transport/udp_batch_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
// Fallback for system headers that don't define the option name.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace brivel::transport {

namespace {

constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// The errors taken to mean segmentation offload can't be used, as opposed to a failed send.
bool offload_unavailable(int error) {
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

UdpBatchIo::UdpBatchIo(int descriptor) : descriptor_(descriptor) {
    // Results are ignored: without GRO each receive is a single datagram, and without the larger
    // buffers the defaults stay.
    const int on = 1;
    ::setsockopt(descriptor_, IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
    const int bytes = socket_buffer_bytes;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

std::expected<UdpBatchIo::Received, int> UdpBatchIo::receive(std::span<std::uint8_t> buffer) const {
    Received received;
    iovec vector{buffer.data(), buffer.size()};
    // Room for several control messages, though only the GRO one is read.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int)) * 4> control{};
    msghdr message{};
    message.msg_name = received.from.get_mutable();
    message.msg_namelen = SocketAddress::capacity();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t count = ::recvmsg(descriptor_, &message, MSG_DONTWAIT);
    if (count < 0) return std::unexpected(errno);
    received.from.set_size(message.msg_namelen);
    received.size = static_cast<std::size_t>(count);
    // Without a GRO message the whole read is one datagram, so 1200 bytes gives size and
    // segment_size 1200. With GRO, three 1200-byte datagrams plus one of 500 give size 4100 and
    // segment_size 1200, and callers split at each 1200.
    received.segment_size = received.size;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_UDP && header->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(header), sizeof(segment));
            if (segment > 0) received.segment_size = static_cast<std::size_t>(segment);
        }
    }
    return received;
}

std::expected<void, int> UdpBatchIo::send(const SocketAddress& to, std::span<const std::uint8_t> data,
                                          std::size_t segment_size) {
    // A single segment, for example 900 bytes with segment_size 1200, goes the plain way with no
    // offload message.
    if (data.size() <= segment_size || !segmentation_offload_) return send_one_by_one(to, data, segment_size);

    iovec vector{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.get());
    message.msg_namelen = to.size();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));

    if (::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    const int error = errno;
    if (!offload_unavailable(error)) return std::unexpected(error);
    segmentation_offload_ = false;
    return send_one_by_one(to, data, segment_size);
}

std::expected<void, int> UdpBatchIo::send_one_by_one(const SocketAddress& to, std::span<const std::uint8_t> data,
                                                     std::size_t segment_size) const {
    std::array<mmsghdr, udp_batch_max_segments> messages{};
    std::array<iovec, udp_batch_max_segments> vectors{};
    std::size_t count = 0;
    // Stops at udp_batch_max_segments, so data past that many segments is not sent.
    for (std::size_t offset = 0; offset < data.size() && count < messages.size(); offset += segment_size) {
        vectors[count] = {const_cast<std::uint8_t*>(data.data() + offset),
                          std::min(segment_size, data.size() - offset)};
        messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
        messages[count].msg_hdr.msg_namelen = to.size();
        messages[count].msg_hdr.msg_iov = &vectors[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int result = ::sendmmsg(descriptor_, messages.data() + sent, static_cast<unsigned>(count - sent),
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result < 0) {
            // Datagrams already sent stay sent; the rest count as lost, and QUIC sends them again.
            if (sent > 0) return {};
            return std::unexpected(errno);
        }
        // sendmmsg may send fewer messages than asked, so the loop resubmits from the first unsent
        // one.
        sent += static_cast<std::size_t>(result);
    }
    return {};
}

}  // namespace brivel::transport
