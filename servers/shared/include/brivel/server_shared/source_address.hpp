// How servers count clients per source: by IPv4 address, or by IPv6 /64 network (one host usually holds a
// whole /64, so counting its addresses one by one would limit nothing).
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace brivel::server_shared {

// The key under which clients from `address` are counted: the IPv4 address (IPv4-mapped IPv6 ones
// included), or the first 64 bits of an IPv6 address.
std::string source_of(const boost::asio::ip::address& address);

}  // namespace brivel::server_shared
