// Reading and writing the field types that the signaling messages share: lists of addresses and of IDs.
// The codec never trusts a list's count for memory (at most 1 MiB worth of elements is reserved up front).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/binary_codec.hpp"

namespace brivel::signaling::fields {

using transport::Decoded;
using transport::Reader;
using transport::Writer;
using Address = boost::asio::ip::udp::endpoint;

inline Decoded<std::vector<Address>> read_addresses(Reader& reader) {
    return reader.read_sequence([](Reader& r) { return r.read_socket_address(); });
}

inline Decoded<std::vector<std::uint64_t>> read_ids(Reader& reader) {
    return reader.read_sequence([](Reader& r) { return r.read_u64(); });
}

inline void write_addresses(Writer& writer, std::span<const Address> addresses) {
    writer.write_sequence(addresses, [](Writer& w, const Address& address) { w.write_socket_address(address); });
}

inline void write_ids(Writer& writer, std::span<const std::uint64_t> ids) {
    writer.write_sequence(ids, [](Writer& w, std::uint64_t id) { w.write_u64(id); });
}

}  // namespace brivel::signaling::fields
