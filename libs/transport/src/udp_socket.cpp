#include "brivel/transport/udp_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "brivel/transport/socket_address.hpp"

namespace brivel::transport {

namespace ip = boost::asio::ip;

UdpSocketHandle& UdpSocketHandle::operator=(UdpSocketHandle&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void UdpSocketHandle::close() {
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::expected<UdpSocketHandle, IoError> UdpSocketHandle::bind(const ip::udp::endpoint& address) {
    const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
    UdpSocketHandle socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return std::unexpected(IoError::from_os(errno));
    const SocketAddress native(address);
    if (::bind(socket.get(), native.get(), native.size()) != 0) return std::unexpected(IoError::from_os(errno));
    return socket;
}

std::expected<ip::udp::endpoint, IoError> UdpSocketHandle::local_address() const {
    SocketAddress native;
    socklen_t length = native.capacity();
    if (::getsockname(descriptor_, native.get_mutable(), &length) != 0) {
        return std::unexpected(IoError::from_os(errno));
    }
    auto endpoint = native.to_endpoint(length);
    if (!endpoint) return std::unexpected(IoError::from_os(EAFNOSUPPORT));
    return *endpoint;
}

std::expected<UdpSocketHandle, IoError> UdpSocketHandle::duplicate_of(int descriptor) {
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

}  // namespace brivel::transport
