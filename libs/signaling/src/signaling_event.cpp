/*
 * Turns each of the seven signaling events into bytes and back. `encode_signaling_event` hands the
 * variant to `SignalingEventTags`, which writes the tag and calls the `write_fields` overload for
 * the alternative held. `decode_signaling_event` lets the tags pick the alternative and calls the
 * `read_fields` overload chosen by its `type_identity` argument. Each `read_fields` reads the
 * fields in the order its `write_fields` writes them, and stops at the first field that fails,
 * passing that field's error on unchanged.
 */
#include "brivel/signaling/signaling_event.hpp"

#include <type_traits>

#include "signaling_fields.hpp"

namespace brivel::signaling {

using transport::Decoded;
using transport::Reader;
using transport::Writer;

namespace {

using std::type_identity;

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
// The order is session, `extra_id`, the address list, then `extra_addr`; the reader depends on it,
// since it takes the first two u64 together through `read_two_ids`.
void write_fields(Writer& writer, const PeerCandidates& event) {
    writer.write_u64(event.session);
    writer.write_u64(event.extra_id);
    fields::write_addresses(writer, event.candidates);
    writer.write_socket_address(event.extra_addr);
}
// The token is written as its 16 raw bytes with no length before them, so the reader must know the
// size from `RelayToken`.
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
    // A failed first read returns before the second is tried, so the error passed on is always
    // that of the first field that failed.
    auto first = reader.read_u64();
    if (!first) return std::unexpected(first.error());
    auto second = reader.read_u64();
    if (!second) return std::unexpected(second.error());
    return std::pair{*first, *second};
}

// The `type_identity` argument carries only the type, so the overloads differ by it and the
// decoder can name one before any event exists.
Decoded<Registered> read_fields(Reader& reader, type_identity<Registered>) {
    auto id = reader.read_u64();
    if (!id) return std::unexpected(id.error());
    return Registered{*id};
}

Decoded<IncomingOffer> read_fields(Reader& reader, type_identity<IncomingOffer>) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return IncomingOffer{ids->first, ids->second};
}

Decoded<SessionOpened> read_fields(Reader& reader, type_identity<SessionOpened>) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return SessionOpened{ids->first, ids->second};
}

Decoded<PeerCandidates> read_fields(Reader& reader, type_identity<PeerCandidates>) {
    auto ids = read_two_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    auto candidates = fields::read_addresses(reader);
    if (!candidates) return std::unexpected(candidates.error());
    auto extra_addr = reader.read_socket_address();
    if (!extra_addr) return std::unexpected(extra_addr.error());
    return PeerCandidates{ids->first, ids->second, std::move(*candidates), *extra_addr};
}

Decoded<RelayInfo> read_fields(Reader& reader, type_identity<RelayInfo>) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto relays = reader.read_text();
    if (!relays) return std::unexpected(relays.error());
    // `tuple_size_v<RelayToken>` is 16, so exactly the 16 bytes that `write_fixed` put there are
    // read.
    auto token = reader.read_fixed<std::tuple_size_v<RelayToken>>();
    if (!token) return std::unexpected(token.error());
    return RelayInfo{*session, std::move(*relays), *token};
}

Decoded<ServerError> read_fields(Reader& reader, type_identity<ServerError>) {
    auto message = reader.read_text();
    if (!message) return std::unexpected(message.error());
    return ServerError{std::move(*message)};
}

Decoded<Online> read_fields(Reader& reader, type_identity<Online>) {
    auto ids = fields::read_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return Online{std::move(*ids)};
}

}  // namespace

std::vector<std::uint8_t> encode_signaling_event(const SignalingEvent& event) {
    Writer writer;
    // The generic lambda lets overload resolution pick the `write_fields` for whichever
    // alternative the variant holds.
    SignalingEventTags::encode(writer, event, [](Writer& w, const auto& fields) { write_fields(w, fields); });
    return std::move(writer).take();
}

Decoded<SignalingEvent> decode_signaling_event(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    // `event` is a `type_identity` of the alternative the tag names; only its type matters, as it
    // picks the `read_fields` overload.
    return SignalingEventTags::decode(reader, [](Reader& r, auto event) { return read_fields(r, event); });
}

}  // namespace brivel::signaling
