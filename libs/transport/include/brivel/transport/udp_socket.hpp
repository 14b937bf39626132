// An owned operating-system UDP socket, passed between the code that binds it (candidate gathering), the
// QUIC endpoint that takes it over, and hole punching, which sends from a second handle on it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/io_error.hpp"

namespace brivel::transport {

class UdpSocketHandle {
public:
    UdpSocketHandle() = default;
    // Takes ownership of `descriptor` (any value; an invalid one fails where it is used).
    explicit UdpSocketHandle(int descriptor) : descriptor_(descriptor) {}
    UdpSocketHandle(UdpSocketHandle&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    UdpSocketHandle& operator=(UdpSocketHandle&& other) noexcept;
    UdpSocketHandle(const UdpSocketHandle&) = delete;
    UdpSocketHandle& operator=(const UdpSocketHandle&) = delete;
    ~UdpSocketHandle() { close(); }

    // A new socket bound to `address` (port 0: chosen by the system).
    [[nodiscard]] static std::expected<UdpSocketHandle, IoError> bind(const boost::asio::ip::udp::endpoint& address);

    int get() const { return descriptor_; }
    bool is_open() const { return descriptor_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(descriptor_, -1); }
    void close();

    [[nodiscard]] std::expected<boost::asio::ip::udp::endpoint, IoError> local_address() const;
    // A second handle on the socket behind `descriptor`, which stays with its owner: datagrams sent through
    // it leave from the same address and port.
    [[nodiscard]] static std::expected<UdpSocketHandle, IoError> duplicate_of(int descriptor);
    // Sends one datagram; never waits.
    [[nodiscard]] std::expected<void, IoError> send_to(std::span<const std::uint8_t> payload,
                                                       const boost::asio::ip::udp::endpoint& destination) const;
    // The same, with the datagram's time to live (IPv4) or hop limit (IPv6) set to `hops` for this datagram
    // alone; the socket's own setting, which other handles on it share, stays as it is.
    [[nodiscard]] std::expected<void, IoError> send_to(std::span<const std::uint8_t> payload,
                                                       const boost::asio::ip::udp::endpoint& destination,
                                                       int hops) const;

private:
    int descriptor_ = -1;
};

}  // namespace brivel::transport
