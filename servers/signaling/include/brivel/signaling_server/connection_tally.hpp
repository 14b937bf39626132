// How many connections are open, in all and per source: an IPv4 address, or an IPv6 /64 network (one
// host usually holds a whole /64, so counting its addresses one by one would limit nothing). Admission
// hands out a ticket that counts the connection until it is destroyed. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace brivel::signaling_server {

class ConnectionTally : public std::enable_shared_from_this<ConnectionTally> {
public:
    class Ticket {
    public:
        Ticket(std::shared_ptr<ConnectionTally> tally, std::string source)
            : tally_(std::move(tally)), source_(std::move(source)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { tally_->release(source_); }

    private:
        std::shared_ptr<ConnectionTally> tally_;
        std::string source_;
    };

    ConnectionTally(std::size_t max_total, std::size_t max_per_source)
        : max_total_(max_total), max_per_source_(max_per_source) {}

    // A ticket, or none when the server or this connection's source is full.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& remote);

    std::size_t total() const;

private:
    void release(const std::string& source);

    const std::size_t max_total_;
    const std::size_t max_per_source_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> per_source_;
};

// The key under which connections from `address` are counted: the IPv4 address (IPv4-mapped IPv6 ones
// included), or the first 64 bits of an IPv6 address.
std::string connection_source(const boost::asio::ip::address& address);

}  // namespace brivel::signaling_server
