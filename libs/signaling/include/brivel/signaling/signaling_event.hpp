// The seven events the signaling server sends to a PC, and their wire form: the event's tag from
// `SignalingEventTags` as a varint, then its fields in order, in the compact binary encoding. One event is the whole
// payload of one binary WebSocket message.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/binary_codec.hpp"

namespace brivel::signaling {

// Pairs both PCs of a session at a relay; travels as 16 raw bytes.
using RelayToken = std::array<std::uint8_t, 16>;

// This PC's ID, confirmed or newly assigned; ends a registration.
struct Registered {
    std::uint64_t id = 0;
    bool operator==(const Registered&) const = default;
};

// The PC `from` asks for a session with this PC.
struct IncomingOffer {
    std::uint64_t session = 0;
    std::uint64_t from = 0;
    bool operator==(const IncomingOffer&) const = default;
};

// Answer to `DurezudTo`: the new session's number and the ID that was asked for.
struct SessionOpened {
    std::uint64_t session = 0;
    std::uint64_t target = 0;
    bool operator==(const SessionOpened&) const = default;
};

// The other side's direct-connection addresses for a session. `extra_id` and `extra_addr` are the server's
// own (the other PC's ID and the address the server sees it at); the client never reads them.
struct PeerCandidates {
    std::uint64_t session = 0;
    std::uint64_t extra_id = 0;
    std::vector<boost::asio::ip::udp::endpoint> candidates;
    boost::asio::ip::udp::endpoint extra_addr;
    bool operator==(const PeerCandidates&) const = default;
};

// The relays to fall back on and the token that pairs both sides; the last event of a session's set-up.
struct RelayInfo {
    std::uint64_t session = 0;
    std::string relays;
    RelayToken token{};
    bool operator==(const RelayInfo&) const = default;
};

// The server refuses a request or reports a fault; it names no session and no request.
struct ServerError {
    std::string message;
    bool operator==(const ServerError&) const = default;
};

// Answer to `Presence`: the IDs that are online.
struct Online {
    std::vector<std::uint64_t> ids;
    bool operator==(const Online&) const = default;
};

using SignalingEvent =
    std::variant<Registered, IncomingOffer, SessionOpened, PeerCandidates, RelayInfo, ServerError, Online>;

// The wire tag of each event. A tag stays with its event for good: a new event takes a tag no event has had,
// wherever it stands in the variant.
using SignalingEventTags =
    transport::WireTags<SignalingEvent, transport::WireTag<Registered, 0>, transport::WireTag<IncomingOffer, 1>,
                        transport::WireTag<SessionOpened, 2>, transport::WireTag<PeerCandidates, 3>,
                        transport::WireTag<RelayInfo, 4>, transport::WireTag<ServerError, 5>,
                        transport::WireTag<Online, 6>>;

std::vector<std::uint8_t> encode_signaling_event(const SignalingEvent& event);

// The event in the payload of one binary message; bytes after a complete event are ignored.
transport::Decoded<SignalingEvent> decode_signaling_event(std::span<const std::uint8_t> payload);

}  // namespace brivel::signaling
