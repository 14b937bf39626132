// The eleven messages of a peer session and their wire form: the message's tag from `SessionMessageTags` as a
// varint, then its fields in order, in the compact binary encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brivel/transport/binary_codec.hpp"

namespace brivel::transport {

// A SHA-256 digest or an HMAC-SHA256 key-confirmation tag.
using Digest32 = std::array<std::uint8_t, 32>;

// One file of an `Offer`.
struct OfferedFile {
    std::string name;  // relative name, parts joined with "/"
    std::uint64_t size = 0;
    Digest32 sha256{};
    bool operator==(const OfferedFile&) const = default;
};

// One file of a `FinalReport` that the receiver did not save.
struct UnsavedFile {
    std::uint32_t index = 0;  // in the offer, 0 for the first
    std::string reason;
    bool operator==(const UnsavedFile&) const = default;
};

// The connecting PC's first sign-in message.
struct PakeStart {
    std::vector<std::uint8_t> message;
    bool operator==(const PakeStart&) const = default;
};

// The receiving PC's sign-in message and its key-confirmation tag.
struct PakeReply {
    std::vector<std::uint8_t> message;
    Digest32 host_confirm{};
    bool operator==(const PakeReply&) const = default;
};

// The connecting PC's key-confirmation tag.
struct PakeConfirm {
    Digest32 viewer_confirm{};
    bool operator==(const PakeConfirm&) const = default;
};

// The sign-in is refused or failed; `reason` is shown on the other side.
struct SignInRefused {
    std::string reason;
    bool operator==(const SignInRefused&) const = default;
};

// The sending PC's name and the files it offers.
struct Offer {
    std::string sender_name;
    std::vector<OfferedFile> files;
    bool operator==(const Offer&) const = default;
};

// One entry per offered file, in offer order: the bytes of that file the receiver already holds.
struct OfferAccepted {
    std::vector<std::uint64_t> resume_offsets;
    bool operator==(const OfferAccepted&) const = default;
};

// The receiver refuses the offer or gives up the transfer; `reason` is shown to the sender.
struct TransferRefused {
    std::string reason;
    bool operator==(const TransferRefused&) const = default;
};

// Bytes of the offered file `file_index`, starting at `offset`.
struct FileChunk {
    std::uint32_t file_index = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const FileChunk&) const = default;
};

// The receiver's closing report: the files it did not save.
struct FinalReport {
    std::vector<UnsavedFile> not_saved;
    bool operator==(const FinalReport&) const = default;
};

// A sign-in made only to check a saved number; no transfer follows.
struct CheckOnly {
    bool operator==(const CheckOnly&) const = default;
};

// The answer to `CheckOnly`.
struct CheckConfirmed {
    bool operator==(const CheckConfirmed&) const = default;
};

using SessionMessage = std::variant<PakeStart, PakeReply, PakeConfirm, SignInRefused, Offer, OfferAccepted,
                                    TransferRefused, FileChunk, FinalReport, CheckOnly, CheckConfirmed>;

// The wire tag of each message. A tag stays with its message for good: a new message takes a tag no message
// has had, wherever it stands in the variant.
using SessionMessageTags =
    WireTags<SessionMessage, WireTag<PakeStart, 0>, WireTag<PakeReply, 1>, WireTag<PakeConfirm, 2>,
             WireTag<SignInRefused, 3>, WireTag<Offer, 4>, WireTag<OfferAccepted, 5>, WireTag<TransferRefused, 6>,
             WireTag<FileChunk, 7>, WireTag<FinalReport, 8>, WireTag<CheckOnly, 9>, WireTag<CheckConfirmed, 10>>;

// Appends the encoded message to `writer`. Encoding cannot fail.
void encode_session_message(Writer& writer, const SessionMessage& message);
std::vector<std::uint8_t> encode_session_message(const SessionMessage& message);

// One message from the start of `payload`; bytes after it are ignored.
Decoded<SessionMessage> decode_session_message(std::span<const std::uint8_t> payload);

// A `FileChunk` whose data stays in the payload it was decoded from, so that it can go to the disk without
// being copied first.
struct FileChunkView {
    std::uint32_t file_index = 0;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;
};

// The chunk in `payload` when it holds a well-formed `FileChunk`; nothing for any other message, or for a
// malformed one (which `decode_session_message` then words).
std::optional<FileChunkView> view_file_chunk(std::span<const std::uint8_t> payload);

// What comes before the data in an encoded `FileChunk` of `data_size` bytes: the tag, the index, the offset and
// the data's length. Followed by the data, it is the same encoding as `encode_session_message` gives.
void encode_file_chunk_head(Writer& writer, std::uint32_t file_index, std::uint64_t offset, std::size_t data_size);

}  // namespace brivel::transport
