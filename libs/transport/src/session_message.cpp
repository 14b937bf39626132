/*
 * Encodes and decodes the session protocol's messages. Each message type has a write_fields
 * overload, picked by static type, and a read_fields overload, picked by a type_identity tag.
 * SessionMessageTags::encode and decode handle the tag and call the overload for the variant's
 * alternative. view_file_chunk and encode_file_chunk_head handle file chunks without building a
 * FileChunk value, so chunk data need not be held in a vector.
 */
#include "brivel/transport/session_message.hpp"

#include <type_traits>
#include <utility>

namespace brivel::transport {

namespace {

// The tag that SessionMessageTags gives FileChunk, used by the two chunk helpers that bypass the
// variant encoder.
constexpr std::uint32_t file_chunk_tag = SessionMessageTags::tag<FileChunk>();

// Field order here is the wire order, and read_offered_file must read in the same order: name,
// size, then the 32-byte digest.
void write_offered_file(Writer& writer, const OfferedFile& file) {
    writer.write_text(file.name);
    writer.write_u64(file.size);
    writer.write_fixed(file.sha256);
}

void write_unsaved_file(Writer& writer, const UnsavedFile& file) {
    writer.write_u32(file.index);
    writer.write_text(file.reason);
}

// Each write_fields overload writes only the fields; the tag before them comes from
// SessionMessageTags::encode. Changing an overload changes the wire format and needs the same
// change in that type's read_fields.
void write_fields(Writer& writer, const PakeStart& m) {
    writer.write_bytes(m.message);
}
void write_fields(Writer& writer, const PakeReply& m) {
    writer.write_bytes(m.message);
    writer.write_fixed(m.host_confirm);
}
void write_fields(Writer& writer, const PakeConfirm& m) {
    writer.write_fixed(m.viewer_confirm);
}
void write_fields(Writer& writer, const SignInRefused& m) {
    writer.write_text(m.reason);
}
void write_fields(Writer& writer, const Offer& m) {
    writer.write_text(m.sender_name);
    writer.write_sequence(std::span(m.files), write_offered_file);
}
void write_fields(Writer& writer, const OfferAccepted& m) {
    writer.write_sequence(std::span(m.resume_offsets), [](Writer& w, std::uint64_t v) { w.write_u64(v); });
}
void write_fields(Writer& writer, const TransferRefused& m) {
    writer.write_text(m.reason);
}
void write_fields(Writer& writer, const FileChunk& m) {
    writer.write_u32(m.file_index);
    writer.write_u64(m.offset);
    writer.write_bytes(m.data);
}
void write_fields(Writer& writer, const FinalReport& m) {
    writer.write_sequence(std::span(m.not_saved), write_unsaved_file);
}
// Messages with no fields are written as the tag alone.
void write_fields(Writer&, const CheckOnly&) {}
void write_fields(Writer&, const CheckConfirmed&) {}

// Reads stop at the first failing field and return its error.
Decoded<OfferedFile> read_offered_file(Reader& reader) {
    OfferedFile file;
    auto name = reader.read_text();
    if (!name) return std::unexpected(name.error());
    file.name = std::move(*name);
    auto size = reader.read_u64();
    if (!size) return std::unexpected(size.error());
    file.size = *size;
    auto digest = reader.read_fixed<32>();
    if (!digest) return std::unexpected(digest.error());
    file.sha256 = *digest;
    return file;
}

Decoded<UnsavedFile> read_unsaved_file(Reader& reader) {
    UnsavedFile file;
    auto index = reader.read_u32();
    if (!index) return std::unexpected(index.error());
    file.index = *index;
    auto reason = reader.read_text();
    if (!reason) return std::unexpected(reason.error());
    file.reason = std::move(*reason);
    return file;
}

// The fields of each message, after its tag.
using std::type_identity;
using std::unexpected;

// These overloads differ only in their type_identity parameter, which is what lets the decoder's
// generic lambda select one per tag.
Decoded<PakeStart> read_fields(Reader& reader, type_identity<PakeStart>) {
    auto message = reader.read_bytes();
    if (!message) return unexpected(message.error());
    return PakeStart{std::move(*message)};
}

// The host's confirmation tag follows the PAKE message as exactly 32 bytes.
Decoded<PakeReply> read_fields(Reader& reader, type_identity<PakeReply>) {
    auto message = reader.read_bytes();
    if (!message) return unexpected(message.error());
    auto confirm = reader.read_fixed<32>();
    if (!confirm) return unexpected(confirm.error());
    return PakeReply{std::move(*message), *confirm};
}

Decoded<PakeConfirm> read_fields(Reader& reader, type_identity<PakeConfirm>) {
    auto confirm = reader.read_fixed<32>();
    if (!confirm) return unexpected(confirm.error());
    return PakeConfirm{*confirm};
}

Decoded<SignInRefused> read_fields(Reader& reader, type_identity<SignInRefused>) {
    auto reason = reader.read_text();
    if (!reason) return unexpected(reason.error());
    return SignInRefused{std::move(*reason)};
}

Decoded<Offer> read_fields(Reader& reader, type_identity<Offer>) {
    auto sender_name = reader.read_text();
    if (!sender_name) return unexpected(sender_name.error());
    auto files = reader.read_sequence(read_offered_file);
    if (!files) return unexpected(files.error());
    return Offer{std::move(*sender_name), std::move(*files)};
}

Decoded<OfferAccepted> read_fields(Reader& reader, type_identity<OfferAccepted>) {
    auto offsets = reader.read_sequence([](Reader& r) { return r.read_u64(); });
    if (!offsets) return unexpected(offsets.error());
    return OfferAccepted{std::move(*offsets)};
}

Decoded<TransferRefused> read_fields(Reader& reader, type_identity<TransferRefused>) {
    auto reason = reader.read_text();
    if (!reason) return unexpected(reason.error());
    return TransferRefused{std::move(*reason)};
}

Decoded<FileChunk> read_fields(Reader& reader, type_identity<FileChunk>) {
    auto file_index = reader.read_u32();
    if (!file_index) return unexpected(file_index.error());
    auto offset = reader.read_u64();
    if (!offset) return unexpected(offset.error());
    auto data = reader.read_bytes();
    if (!data) return unexpected(data.error());
    return FileChunk{*file_index, *offset, std::move(*data)};
}

Decoded<FinalReport> read_fields(Reader& reader, type_identity<FinalReport>) {
    auto not_saved = reader.read_sequence(read_unsaved_file);
    if (!not_saved) return unexpected(not_saved.error());
    return FinalReport{std::move(*not_saved)};
}

Decoded<CheckOnly> read_fields(Reader&, type_identity<CheckOnly>) {
    return CheckOnly{};
}

Decoded<CheckConfirmed> read_fields(Reader&, type_identity<CheckConfirmed>) {
    return CheckConfirmed{};
}

}  // namespace

void encode_session_message(Writer& writer, const SessionMessage& message) {
    // The generic lambda lets SessionMessageTags call the write_fields overload for whichever
    // alternative the variant holds.
    SessionMessageTags::encode(writer, message, [](Writer& w, const auto& fields) { write_fields(w, fields); });
}

std::vector<std::uint8_t> encode_session_message(const SessionMessage& message) {
    Writer writer;
    encode_session_message(writer, message);
    return std::move(writer).take();
}

Decoded<SessionMessage> decode_session_message(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    // The lambda is given a type_identity value for the decoded tag and forwards it to the
    // matching read_fields.
    return SessionMessageTags::decode(reader, [](Reader& r, auto message) { return read_fields(r, message); });
}

// Reads a FileChunk in place: the data span points into payload and is valid only as long as
// payload is. Any other tag, or a payload too short for a field, gives nullopt.
std::optional<FileChunkView> view_file_chunk(std::span<const std::uint8_t> payload) {
    Reader reader(payload);
    auto tag = reader.read_u32();
    if (!tag || *tag != file_chunk_tag) return std::nullopt;
    auto file_index = reader.read_u32();
    if (!file_index) return std::nullopt;
    auto offset = reader.read_u64();
    if (!offset) return std::nullopt;
    auto data = reader.read_bytes_view();
    if (!data) return std::nullopt;
    return FileChunkView{*file_index, *offset, *data};
}

// Writes everything of a FileChunk except the data bytes, ending with their length, so the caller
// appends data_size bytes itself. The order must stay file index, offset, length, which is the
// order view_file_chunk reads back.
void encode_file_chunk_head(Writer& writer, std::uint32_t file_index, std::uint64_t offset, std::size_t data_size) {
    writer.write_tag(file_chunk_tag);
    writer.write_u32(file_index);
    writer.write_u64(offset);
    writer.write_length(data_size);
}

}  // namespace brivel::transport
