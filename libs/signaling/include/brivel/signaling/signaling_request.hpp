// The six requests a PC sends to the signaling server, and their wire form: the request's tag from
// `SignalingRequestTags` as a varint, then its fields in order, in the compact binary encoding. One request is the
// whole payload of one binary WebSocket message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/binary_codec.hpp"

namespace brivel::signaling {

// First message on every new connection: this PC's stored ID, absent on a PC that has none yet.
struct Register {
    std::optional<std::uint64_t> known_id;
    bool operator==(const Register&) const = default;
};

// Asks for a session with the PC whose ID is `target`.
struct DurezudTo {
    std::uint64_t target = 0;
    bool operator==(const DurezudTo&) const = default;
};

// The receiving PC's answer to an `IncomingOffer`.
struct OfferAnswer {
    std::uint64_t session = 0;
    bool accept = false;
    bool operator==(const OfferAnswer&) const = default;
};

// This PC's direct-connection addresses for a session.
struct Candidates {
    std::uint64_t session = 0;
    std::vector<boost::asio::ip::udp::endpoint> addrs;
    bool operator==(const Candidates&) const = default;
};

// Keep-alive.
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};

// Asks which of these PCs are online.
struct Presence {
    std::vector<std::uint64_t> ids;
    bool operator==(const Presence&) const = default;
};

using SignalingRequest = std::variant<Register, DurezudTo, OfferAnswer, Candidates, Heartbeat, Presence>;

// The wire tag of each request. A tag stays with its request for good: a new request takes a tag no request
// has had, wherever it stands in the variant.
using SignalingRequestTags =
    transport::WireTags<SignalingRequest, transport::WireTag<Register, 0>, transport::WireTag<DurezudTo, 1>,
                        transport::WireTag<OfferAnswer, 2>, transport::WireTag<Candidates, 3>,
                        transport::WireTag<Heartbeat, 4>, transport::WireTag<Presence, 5>>;

std::vector<std::uint8_t> encode_signaling_request(const SignalingRequest& request);

// The request in the payload of one binary message; bytes after a complete request are ignored.
transport::Decoded<SignalingRequest> decode_signaling_request(std::span<const std::uint8_t> payload);

}  // namespace brivel::signaling
