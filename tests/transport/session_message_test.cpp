/*
 * Fixes the wire encoding of session messages. Each message is its tag, 0 to 10, followed by its
 * fields in order, and decoding refuses an unknown tag and reports its number. It also checks that
 * the chunk head encoder and view_file_chunk agree with the full FileChunk encoding. With a small
 * Ping and Pong family, it checks that WireTags encodes and decodes by its table rather than by
 * variant index, and that WireTagCheck flags each kind of broken table at compile time.
 */
#include "brivel/transport/session_message.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tags below are the wire: a peer built from other sources reads them, so none may ever change.
TEST(SessionMessage, EachMessageKeepsItsTag) {
    struct Case {
        SessionMessage message;
        std::uint8_t tag;
    };
    const Case cases[] = {
        {PakeStart{}, 0},   {PakeReply{}, 1},     {PakeConfirm{}, 2},     {SignInRefused{}, 3},
        {Offer{}, 4},       {OfferAccepted{}, 5}, {TransferRefused{}, 6}, {FileChunk{}, 7},
        {FinalReport{}, 8}, {CheckOnly{}, 9},     {CheckConfirmed{}, 10},
    };
    // Every alternative of SessionMessage must have a case here, so a message added without a tag
    // check fails.
    ASSERT_EQ(std::size(cases), std::variant_size_v<SessionMessage>);
    for (const auto& [message, tag] : cases) {
        SCOPED_TRACE(tag);
        // The tag must be the first byte, and decoding must give back the same message.
        const Bytes wire = encode_session_message(message);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire[0], tag);
        const auto decoded = decode_session_message(wire);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(*decoded, message);
    }
}

TEST(SessionMessage, FieldsFollowTheTagInOrder) {
    const OfferedFile file{"a/b.txt", 300, {}};
    // 300 is written as 0xAC 0x02, a base-128 varint with the low seven bits first: 300 = 44 + 2 *
    // 128, and 44 with the continuation bit is 0xAC. Lengths and counts under 128 take one byte,
    // and the empty digest is 32 zero bytes.
    Bytes offer = {0x04, 0x01, 'n', 0x01, 0x07, 'a', '/', 'b', '.', 't', 'x', 't', 0xAC, 0x02};
    offer.insert(offer.end(), 32, 0x00);
    EXPECT_EQ(encode_session_message(Offer{"n", {file}}), offer);
    // Index 2, then offset 128 as the two varint bytes 0x80 0x01, then the data length 1 and the
    // data.
    EXPECT_EQ(encode_session_message(FileChunk{2, 128, {0xAA}}), (Bytes{0x07, 0x02, 0x80, 0x01, 0x01, 0xAA}));
    // Count 1, index 1, text length 1 and then 'x' follow the tag.
    EXPECT_EQ(encode_session_message(FinalReport{{UnsavedFile{1, "x"}}}), (Bytes{0x08, 0x01, 0x01, 0x01, 'x'}));
}

TEST(SessionMessage, UnknownTagsAreRefusedWithTheirNumber) {
    // 0x0B is one past the last tag, and 0x80 0x01 is a two-byte varint tag, 128, so the tag is
    // read as a varint too.
    for (const Bytes& wire : {Bytes{0x0B}, Bytes{0x7F}, Bytes{0x80, 0x01}}) {
        const auto decoded = decode_session_message(wire);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodeError::Kind::UnknownVariantTag);
    }
    // The error text gives the tag number in decimal.
    EXPECT_EQ(decode_session_message(Bytes{0x0B}).error().display(), "unknown variant tag 11");
}

TEST(SessionMessage, ChunkHeadAndChunkViewAgreeWithTheWholeEncoding) {
    const FileChunk chunk{3, 1 << 20, {1, 2, 3}};
    Writer head;
    encode_file_chunk_head(head, chunk.file_index, chunk.offset, chunk.data.size());
    Bytes wire = std::move(head).take();
    wire.insert(wire.end(), chunk.data.begin(), chunk.data.end());
    // Writing the head and then the data by hand must match the whole encoding byte for byte.
    EXPECT_EQ(wire, encode_session_message(chunk));

    // view_file_chunk must read back the same index, offset and data. A message of another kind
    // gives no value.
    const auto view = view_file_chunk(wire);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->file_index, 3u);
    EXPECT_EQ(view->offset, 1u << 20);
    EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), chunk.data);
    EXPECT_FALSE(view_file_chunk(encode_session_message(FinalReport{})));
}

// A family whose tags are neither in the variant's order nor next to each other: the wire follows the table.
struct Ping {
    std::uint32_t n = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
using PingPong = std::variant<Pong, Ping>;
using PingPongTags = WireTags<PingPong, WireTag<Ping, 5>, WireTag<Pong, 2>>;

// Field readers for each type are chosen by std::type_identity overloads; decode calls them once
// the tag has named the type.
Decoded<Ping> read_fields(Reader& reader, std::type_identity<Ping>) {
    auto n = reader.read_u32();
    if (!n) return std::unexpected(n.error());
    return Ping{*n};
}
Decoded<Pong> read_fields(Reader&, std::type_identity<Pong>) {
    return Pong{};
}

TEST(WireTags, EncodeAndDecodeFollowTheTableNotTheVariantOrder) {
    static_assert(PingPongTags::tag<Ping>() == 5);
    static_assert(PingPongTags::tag<Pong>() == 2);
    const auto read = [](Reader& r, auto message) { return read_fields(r, message); };
    const auto write = [](Writer& w, const auto& message) {
        // Only Ping has a field; Pong writes nothing after its tag.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(message)>, Ping>) w.write_u32(message.n);
    };
    for (const auto& [message, wire] :
         {std::pair{PingPong{Ping{9}}, Bytes{0x05, 0x09}}, std::pair{PingPong{Pong{}}, Bytes{0x02}}}) {
        Writer writer;
        PingPongTags::encode(writer, message, write);
        EXPECT_EQ(writer.bytes(), wire);
        Reader reader(wire);
        const auto decoded = PingPongTags::decode(reader, read);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(*decoded, message);
    }
    // Every byte missing from the table is refused with its number, including 0 and 1, which are
    // Pong's and Ping's variant indices.
    for (const std::uint8_t unknown : {0, 1, 3, 4, 6}) {
        const Bytes wire{unknown};
        Reader reader(wire);
        EXPECT_EQ(PingPongTags::decode(reader, read).error(),
                  (DecodeError{DecodeError::Kind::UnknownVariantTag, unknown}));
    }
}

// The checks a table must pass to compile, each shown failing on a table that breaks it.
struct Other {};
using Sound = WireTagCheck<PingPong, WireTag<Ping, 5>, WireTag<Pong, 2>>;
using MissingMessage = WireTagCheck<PingPong, WireTag<Ping, 5>>;
using MessageTwice = WireTagCheck<PingPong, WireTag<Ping, 5>, WireTag<Ping, 6>>;
using ForeignMessage = WireTagCheck<PingPong, WireTag<Ping, 5>, WireTag<Other, 2>>;
using SharedTag = WireTagCheck<PingPong, WireTag<Ping, 5>, WireTag<Pong, 5>>;
using ExtraEntry = WireTagCheck<PingPong, WireTag<Ping, 5>, WireTag<Pong, 2>, WireTag<Other, 3>>;
// Each broken table fails sound and the one check it breaks: a missing alternative, a type listed
// twice, a type outside the variant, two entries with one tag, or an extra entry.
static_assert(Sound::sound);
static_assert(!MissingMessage::sound && !MissingMessage::complete);
static_assert(!MessageTwice::sound && !MessageTwice::each_message_once);
static_assert(!ForeignMessage::sound && !ForeignMessage::each_message_once);
static_assert(!SharedTag::sound && !SharedTag::tags_unique);
static_assert(!ExtraEntry::sound && !ExtraEntry::complete);

}  // namespace
}  // namespace brivel::transport
