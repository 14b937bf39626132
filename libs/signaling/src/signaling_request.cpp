#include "brivel/signaling/signaling_request.hpp"

#include <type_traits>

#include "signaling_fields.hpp"

namespace brivel::signaling {

using transport::Decoded;
using transport::Reader;
using transport::Writer;

namespace {

constexpr std::uint32_t request_variant_count = std::variant_size_v<SignalingRequest>;

void write_fields(Writer& writer, const Register& request) {
    writer.write_optional(request.known_id, [](Writer& w, std::uint64_t id) { w.write_u64(id); });
}
void write_fields(Writer& writer, const DurezudTo& request) {
    writer.write_u64(request.target);
}
void write_fields(Writer& writer, const OfferAnswer& request) {
    writer.write_u64(request.session);
    writer.write_bool(request.accept);
}
void write_fields(Writer& writer, const Candidates& request) {
    writer.write_u64(request.session);
    fields::write_addresses(writer, request.addrs);
}
void write_fields(Writer&, const Heartbeat&) {}
void write_fields(Writer& writer, const Presence& request) {
    fields::write_ids(writer, request.ids);
}

Decoded<SignalingRequest> read_register(Reader& reader) {
    auto known_id = reader.read_optional([](Reader& r) { return r.read_u64(); });
    if (!known_id) return std::unexpected(known_id.error());
    return Register{*known_id};
}

Decoded<SignalingRequest> read_durezud_to(Reader& reader) {
    auto target = reader.read_u64();
    if (!target) return std::unexpected(target.error());
    return DurezudTo{*target};
}

Decoded<SignalingRequest> read_offer_answer(Reader& reader) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto accept = reader.read_bool();
    if (!accept) return std::unexpected(accept.error());
    return OfferAnswer{*session, *accept};
}

Decoded<SignalingRequest> read_candidates(Reader& reader) {
    auto session = reader.read_u64();
    if (!session) return std::unexpected(session.error());
    auto addrs = fields::read_addresses(reader);
    if (!addrs) return std::unexpected(addrs.error());
    return Candidates{*session, std::move(*addrs)};
}

Decoded<SignalingRequest> read_presence(Reader& reader) {
    auto ids = fields::read_ids(reader);
    if (!ids) return std::unexpected(ids.error());
    return Presence{std::move(*ids)};
}

}  // namespace

std::vector<std::uint8_t> encode_signaling_request(const SignalingRequest& request) {
    Writer writer;
    writer.write_tag(static_cast<std::uint32_t>(request.index()));
    std::visit([&](const auto& variant) { write_fields(writer, variant); }, request);
    return std::move(writer).take();
}

Decoded<SignalingRequest> decode_signaling_request(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    auto tag = reader.read_tag(request_variant_count);
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 0:
            return read_register(reader);
        case 1:
            return read_durezud_to(reader);
        case 2:
            return read_offer_answer(reader);
        case 3:
            return read_candidates(reader);
        case 4:
            return Heartbeat{};
        default:
            return read_presence(reader);
    }
}

}  // namespace brivel::signaling
