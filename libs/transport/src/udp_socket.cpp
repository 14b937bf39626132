/*
 * Wraps a POSIX UDP descriptor, with -1 meaning no socket, and reports every failure as an
 * `IoError` built from `errno`. Move assignment and `close` release the held descriptor exactly
 * once by swapping in -1 first. `bind` and `duplicate_of` create descriptors with close-on-exec
 * set. Both `send_to` overloads send one datagram without blocking and without SIGPIPE. The
 * overload with `hops` learns the socket's family and attaches a per-datagram TTL or IPv6 hop
 * limit as ancillary data.
 */
#include "brivel/transport/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brivel/transport/socket_address.hpp"

namespace brivel::transport {

namespace ip = boost::asio::ip;

UdpSocketHandle& UdpSocketHandle::operator=(UdpSocketHandle&& other) noexcept {
    // Guards against self-assignment, which would otherwise close the descriptor being kept.
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void UdpSocketHandle::close() {
    // The descriptor becomes -1 before `::close` runs, so a second call does nothing.
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::expected<UdpSocketHandle, IoError> UdpSocketHandle::bind(const ip::udp::endpoint& address) {
    // The family of the address picks IPv4 or IPv6 for the new socket.
    const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
    UdpSocketHandle socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // `errno` is read right after the failing call, before anything else can change it.
    if (!socket.is_open()) return std::unexpected(IoError::from_os(errno));
    const SocketAddress native(address);
    if (::bind(socket.get(), native.get(), native.size()) != 0) return std::unexpected(IoError::from_os(errno));
    return socket;
}

std::expected<ip::udp::endpoint, IoError> UdpSocketHandle::local_address() const {
    SocketAddress native;
    // `length` goes in as the buffer's capacity and comes back as the size of the address the
    // system wrote.
    socklen_t length = native.capacity();
    if (::getsockname(descriptor_, native.get_mutable(), &length) != 0) {
        return std::unexpected(IoError::from_os(errno));
    }
    auto endpoint = native.to_endpoint(length);
    // A returned family that cannot become a UDP endpoint is reported as EAFNOSUPPORT.
    if (!endpoint) return std::unexpected(IoError::from_os(EAFNOSUPPORT));
    return *endpoint;
}

std::expected<UdpSocketHandle, IoError> UdpSocketHandle::duplicate_of(int descriptor) {
    // The copy is the lowest free descriptor, with close-on-exec set. The caller's descriptor
    // stays open and remains its own.
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(IoError::from_os(errno));
    return UdpSocketHandle(copy);
}

std::expected<void, IoError> UdpSocketHandle::send_to(std::span<const std::uint8_t> payload,
                                                      const ip::udp::endpoint& destination) const {
    const SocketAddress native(destination);
    const auto sent =
        ::sendto(descriptor_, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL, native.get(), native.size());
    if (sent < 0) return std::unexpected(IoError::from_os(errno));
    return {};
}

std::expected<void, IoError> UdpSocketHandle::send_to(std::span<const std::uint8_t> payload,
                                                      const ip::udp::endpoint& destination, int hops) const {
    SocketAddress local;
    socklen_t length = local.capacity();
    // The bound family, not the destination's, decides which option is attached below.
    if (::getsockname(descriptor_, local.get_mutable(), &length) != 0) return std::unexpected(IoError::from_os(errno));
    // The socket's family decides the ancillary option: an IPv6 socket sends IPv4-mapped destinations too.
    const bool six = local.get()->sa_family == AF_INET6;
    const SocketAddress native(destination);
    iovec vector{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    // Space for exactly one `int` option, aligned as `cmsghdr` requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(native.get());
    message.msg_namelen = native.size();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // The hop count applies to this datagram only; the socket's own TTL setting is left unchanged.
    header->cmsg_level = six ? IPPROTO_IPV6 : IPPROTO_IP;
    header->cmsg_type = six ? IPV6_HOPLIMIT : IP_TTL;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // `memcpy` is used because the option's data area need not be aligned for `int`.
    std::memcpy(CMSG_DATA(header), &hops, sizeof hops);
    if (::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        return std::unexpected(IoError::from_os(errno));
    }
    return {};
}

}  // namespace brivel::transport
