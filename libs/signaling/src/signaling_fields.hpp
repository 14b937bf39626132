// Reading and writing the field types that the signaling messages share: lists of addresses and of IDs.
// A list's count is not trusted for memory: room is reserved for at most the count, capped at 1 MiB worth of
// elements, and for none when the count exceeds the bytes left; the list grows only as elements arrive.
#pragma once

#include <algorithm>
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

// 1 MiB worth of elements, counting an address as 32 bytes and a number as 8.
inline constexpr std::size_t max_reserved_addresses = 32'768;
inline constexpr std::size_t max_reserved_numbers = 131'072;

template <typename T, typename ReadElement>
Decoded<std::vector<T>> read_list(Reader& reader, std::size_t reservation_cap, ReadElement read_element) {
    auto count = reader.read_length();
    if (!count) return std::unexpected(count.error());
    std::vector<T> elements;
    if (*count <= reader.remaining()) {
        elements.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reservation_cap)));
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto element = read_element(reader);
        if (!element) return std::unexpected(element.error());
        elements.push_back(std::move(*element));
    }
    return elements;
}

inline Decoded<std::vector<Address>> read_addresses(Reader& reader) {
    return read_list<Address>(reader, max_reserved_addresses, [](Reader& r) { return r.read_socket_address(); });
}

inline Decoded<std::vector<std::uint64_t>> read_ids(Reader& reader) {
    return read_list<std::uint64_t>(reader, max_reserved_numbers, [](Reader& r) { return r.read_u64(); });
}

inline void write_addresses(Writer& writer, std::span<const Address> addresses) {
    writer.write_sequence(addresses, [](Writer& w, const Address& address) { w.write_socket_address(address); });
}

inline void write_ids(Writer& writer, std::span<const std::uint64_t> ids) {
    writer.write_sequence(ids, [](Writer& w, std::uint64_t id) { w.write_u64(id); });
}

}  // namespace brivel::signaling::fields
