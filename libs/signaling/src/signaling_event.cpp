#include "brivel/signaling/signaling_event.hpp"

#include <type_traits>

#include "signaling_fields.hpp"

namespace brivel::signaling {

using transport::Decoded;
using transport::Reader;
using transport::Writer;

namespace {

constexpr std::uint32_t event_variant_count = std::variant_size_v<SignalingEvent>;

void write_fields(Writer& writer, const Registered& event) {
    writer.write_u64(event.id);
}
void write_fields(Writer& writer, const IncomingOffer& event) {
    writer.write_u64(event.session);
    writer.write_u64(event.from);
}
void write_fields(Writer& writer, const SessionOpened& event) {
    writer.write_u64(event.session);
    writer.write_u64(event.target);
}
void write_fields(Writer& writer, const PeerCandidates& event) {
    writer.write_u64(event.session);
    writer.write_u64(event.extra_id);
    fields::write_addresses(writer, event.candidates);
    writer.write_socket_address(event.extra_addr);
}
void write_fields(Writer& writer, const RelayInfo& event) {
    writer.write_u64(event.session);
    writer.write_text(event.relays);
    writer.write_fixed(event.token);
}
void write_fields(Writer& writer, const ServerError& event) {
    writer.write_text(event.message);
}
void write_fields(Writer& writer, const Online& event) {
    fields::write_ids(writer, event.ids);
}

// Two u64 fields in a row.
Decoded<std::pair<std::uint64_t, std::uint64_t>> read_two_ids(Reader& reader) {
    auto first = reader.read_u64();
    if (!first) return std::unexpected(first.error());
    auto second = reader.read_u64();
    if (!second) return std::unexpected(second.error());
    return std::pair{*first, *second};
}

Decoded<SignalingEvent> read_registered(Reader& reader) {
    auto id = reader.read_u64();
    if (!id) return std::unexpected(id.error());
    return Registered{*id};
}

Decoded<SignalingEvent> read_incoming_offer(Reader& reader) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return IncomingOffer{ids->first, ids->second};
}

Decoded<SignalingEvent> read_session_opened(Reader& reader) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return SessionOpened{ids->first, ids->second};
}

Decoded<SignalingEvent> read_peer_candidates(Reader& reader) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    auto candidates = fields::read_addresses(reader);
    if (!candidates) return std::unexpected(candidates.error());
    auto extra_addr = reader.read_socket_address();
    if (!extra_addr) return std::unexpected(extra_addr.error());
    return PeerCandidates{ids->first, ids->second, std::move(*candidates), *extra_addr};
}

Decoded<SignalingEvent> read_relay_info(Reader& reader) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto relays = reader.read_text();
    if (!relays) return std::unexpected(relays.error());
    auto token = reader.read_fixed<std::tuple_size_v<RelayToken>>();
    if (!token) return std::unexpected(token.error());
    return RelayInfo{*session, std::move(*relays), *token};
}

Decoded<SignalingEvent> read_server_error(Reader& reader) {
    auto message = reader.read_text();
    if (!message) return std::unexpected(message.error());
    return ServerError{std::move(*message)};
}

Decoded<SignalingEvent> read_online(Reader& reader) {
    auto ids = fields::read_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return Online{std::move(*ids)};
}

}  // namespace

std::vector<std::uint8_t> encode_signaling_event(const SignalingEvent& event) {
    Writer writer;
    writer.write_tag(static_cast<std::uint32_t>(event.index()));
    std::visit([&](const auto& variant) { write_fields(writer, variant); }, event);
    return std::move(writer).take();
}

Decoded<SignalingEvent> decode_signaling_event(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    auto tag = reader.read_tag(event_variant_count);
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 0:
            return read_registered(reader);
        case 1:
            return read_incoming_offer(reader);
        case 2:
            return read_session_opened(reader);
        case 3:
            return read_peer_candidates(reader);
        case 4:
            return read_relay_info(reader);
        case 5:
            return read_server_error(reader);
        default:
            return read_online(reader);
    }
}

}  // namespace brivel::signaling
