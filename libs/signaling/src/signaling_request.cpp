/*
 * Turns each of the six signaling requests into bytes and back, the same way as the events:
 * `SignalingRequestTags` writes or reads the tag and dispatches to the `write_fields` or
 * `read_fields` overload of the alternative. Each reader takes the fields in the order its writer
 * puts them and returns the first failing field's error at once.
 */
#include "brivel/signaling/signaling_request.hpp"

#include <type_traits>

#include "signaling_fields.hpp"

namespace brivel::signaling {

using transport::Decoded;
using transport::Reader;
using transport::Writer;

namespace {

using std::type_identity;

void write_fields(Writer& writer, const Register& request) {
    // An absent `known_id`, a PC with no ID yet, is written in the optional's absent form with no
    // u64 after it; the reader uses `read_optional` with the same u64 reader to match.
    writer.write_optional(request.known_id, [](Writer& w, std::uint64_t id) { w.write_u64(id); });
}
void write_fields(Writer& writer, const DurezudTo& request) {
    writer.write_u64(request.target);
}
void write_fields(Writer& writer, const OfferAnswer& request) {
    writer.write_u64(request.session);
    // The flag follows the session, and `read_fields` for OfferAnswer reads them in that order.
    writer.write_bool(request.accept);
}
void write_fields(Writer& writer, const Candidates& request) {
    writer.write_u64(request.session);
    fields::write_addresses(writer, request.addrs);
}
// Nothing follows a Heartbeat's tag.
void write_fields(Writer&, const Heartbeat&) {}
void write_fields(Writer& writer, const Presence& request) {
    fields::write_ids(writer, request.ids);
}

Decoded<Register> read_fields(Reader& reader, type_identity<Register>) {
    auto known_id = reader.read_optional([](Reader& r) { return r.read_u64(); });
    if (!known_id) return std::unexpected(known_id.error());
    return Register{*known_id};
}

Decoded<DurezudTo> read_fields(Reader& reader, type_identity<DurezudTo>) {
    auto target = reader.read_u64();
    if (!target) return std::unexpected(target.error());
    return DurezudTo{*target};
}

Decoded<OfferAnswer> read_fields(Reader& reader, type_identity<OfferAnswer>) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto accept = reader.read_bool();
    if (!accept) return std::unexpected(accept.error());
    return OfferAnswer{*session, *accept};
}

Decoded<Candidates> read_fields(Reader& reader, type_identity<Candidates>) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto addrs = fields::read_addresses(reader);
    if (!addrs) return std::unexpected(addrs.error());
    return Candidates{*session, std::move(*addrs)};
}

// Reads nothing, so a Heartbeat decodes from its tag alone and cannot fail here.
Decoded<Heartbeat> read_fields(Reader&, type_identity<Heartbeat>) {
    return Heartbeat{};
}

Decoded<Presence> read_fields(Reader& reader, type_identity<Presence>) {
    auto ids = fields::read_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return Presence{std::move(*ids)};
}

}  // namespace

std::vector<std::uint8_t> encode_signaling_request(const SignalingRequest& request) {
    Writer writer;
    SignalingRequestTags::encode(writer, request, [](Writer& w, const auto& fields) { write_fields(w, fields); });
    return std::move(writer).take();
}

Decoded<SignalingRequest> decode_signaling_request(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    // `request` is a `type_identity` of the alternative named by the tag; only its type is used,
    // to pick the overload.
    return SignalingRequestTags::decode(reader, [](Reader& r, auto request) { return read_fields(r, request); });
}

}  // namespace brivel::signaling
