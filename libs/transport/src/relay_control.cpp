/*
 * Builds and parses relay control datagrams: relay_control_magic, then a kind byte read at index
 * 4, then a fixed payload. A join carries the token and a 64-bit cookie, a cookie carries only the
 * cookie, and joined carries nothing. Decoding returns nothing for a wrong magic, an unknown kind
 * or any size other than that kind's exact size, so ordinary traffic reads as not-control.
 */
#include "brivel/transport/relay_control.hpp"

#include <algorithm>

namespace brivel::transport {
namespace {

constexpr std::size_t header_size = 5;

// Writes big-endian, most significant byte first: 0x0102 becomes six zero bytes followed by 01 02.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads the first 8 bytes, most significant first; the span must hold at least 8.
std::uint64_t get_u64(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Reserves the message's full size up front so the payload appends that follow do not reallocate.
std::vector<std::uint8_t> header(std::uint8_t kind, std::size_t total_size) {
    std::vector<std::uint8_t> out;
    out.reserve(total_size);
    out.insert(out.end(), relay_control_magic.begin(), relay_control_magic.end());
    out.push_back(kind);
    return out;
}

struct Encoder {
    std::vector<std::uint8_t> operator()(const RelayJoin& join) const {
        auto out = header(relay_join_kind, relay_join_size);
        out.insert(out.end(), join.token.begin(), join.token.end());
        put_u64(out, join.cookie);
        return out;
    }
    std::vector<std::uint8_t> operator()(const RelayCookie& cookie) const {
        auto out = header(relay_cookie_kind, relay_cookie_size);
        put_u64(out, cookie.cookie);
        return out;
    }
    std::vector<std::uint8_t> operator()(const RelayJoined&) const {
        return header(relay_joined_kind, relay_joined_size);
    }
};

}  // namespace

std::vector<std::uint8_t> encode_relay_control(const RelayControlDatagram& message) {
    return std::visit(Encoder{}, message);
}

std::optional<RelayControlDatagram> decode_relay_control(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < header_size ||
        !std::equal(relay_control_magic.begin(), relay_control_magic.end(), bytes.begin())) {
        return std::nullopt;
    }
    auto payload = bytes.subspan(header_size);
    // Each kind accepts only its exact total size, so a longer or shorter datagram with a valid
    // header is not treated as a control message.
    switch (bytes[4]) {
        case relay_join_kind: {
            if (bytes.size() != relay_join_size) return std::nullopt;
            RelayJoin join;
            std::copy_n(payload.begin(), join.token.size(), join.token.begin());
            join.cookie = get_u64(payload.subspan(join.token.size()));
            return join;
        }
        case relay_cookie_kind:
            if (bytes.size() != relay_cookie_size) return std::nullopt;
            return RelayCookie{get_u64(payload)};
        case relay_joined_kind:
            if (bytes.size() != relay_joined_size) return std::nullopt;
            return RelayJoined{};
        default:
            return std::nullopt;
    }
}

}  // namespace brivel::transport
