// The control datagrams of the UDP relay protocol: "BRVL", a kind byte and the kind's payload, numbers
// big-endian. Every other datagram on a relay path is data and is passed on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace brivel::transport {

// Shared by the two PCs of one session; opaque to them.
using RelayToken = std::array<std::uint8_t, 16>;

struct RelayJoin {
    RelayToken token{};
    std::uint64_t cookie = 0;
    friend bool operator==(const RelayJoin&, const RelayJoin&) = default;
};

struct RelayCookie {
    std::uint64_t cookie = 0;
    friend bool operator==(const RelayCookie&, const RelayCookie&) = default;
};

struct RelayJoined {
    friend bool operator==(const RelayJoined&, const RelayJoined&) = default;
};

// Join: client to relay. Cookie and Joined: relay to client.
using RelayControlDatagram = std::variant<RelayJoin, RelayCookie, RelayJoined>;

inline constexpr std::array<std::uint8_t, 4> relay_control_magic{'B', 'R', 'V', 'L'};
inline constexpr std::uint8_t relay_join_kind = 1;
inline constexpr std::uint8_t relay_cookie_kind = 2;
inline constexpr std::uint8_t relay_joined_kind = 3;
inline constexpr std::size_t relay_join_size = 29;
inline constexpr std::size_t relay_cookie_size = 13;
inline constexpr std::size_t relay_joined_size = 5;

std::vector<std::uint8_t> encode_relay_control(const RelayControlDatagram& message);

// The message, or nullopt when the bytes are not a control datagram: the magic, a known kind and exactly
// that kind's size are all required.
std::optional<RelayControlDatagram> decode_relay_control(std::span<const std::uint8_t> bytes);

}  // namespace brivel::transport
