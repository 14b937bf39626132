// A socket address in the operating system's form, converted from and to Asio's endpoints.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// Holds an address of any family in zeroed storage with its own length, so system calls can fill
// it and report the length.
class SocketAddress {
public:
    SocketAddress() { std::memset(&storage_, 0, sizeof(storage_)); }
    explicit SocketAddress(const boost::asio::ip::udp::endpoint& endpoint) : SocketAddress() {
        std::memcpy(&storage_, endpoint.data(), endpoint.size());
        size_ = static_cast<socklen_t>(endpoint.size());
    }
    SocketAddress(const sockaddr* address, socklen_t size) : SocketAddress() {
        // A longer length is cut to the storage's size, so the copy never overruns it; bytes past
        // that are dropped.
        if (size > sizeof(storage_)) size = sizeof(storage_);
        std::memcpy(&storage_, address, size);
        size_ = size;
    }

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* get_mutable() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t size() const { return size_; }
    // For after a system call has written an address through get_mutable() and reported its
    // length.
    void set_size(socklen_t size) { size_ = size; }
    static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }

    // The endpoint for an IPv4 or IPv6 address of `size` bytes; nothing for another family.
    std::optional<boost::asio::ip::udp::endpoint> to_endpoint(socklen_t size) const {
        boost::asio::ip::udp::endpoint endpoint;
        // The length must cover the family's whole struct: an AF_INET address reported as 8 bytes
        // yields nothing.
        if (storage_.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
            std::memcpy(endpoint.data(), &storage_, sizeof(sockaddr_in));
            return endpoint;
        }
        if (storage_.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
            std::memcpy(endpoint.data(), &storage_, sizeof(sockaddr_in6));
            return endpoint;
        }
        return std::nullopt;
    }
    std::optional<boost::asio::ip::udp::endpoint> to_endpoint() const { return to_endpoint(size_); }

private:
    sockaddr_storage storage_;
    // Starts at full capacity, so a default-constructed one offers room for any address to a
    // receive call.
    socklen_t size_ = sizeof(sockaddr_storage);
};

}  // namespace brivel::transport
