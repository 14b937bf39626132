/*
 * Checks the Writer and Reader of the wire codec. Each case is tested by the exact bytes it must
 * produce and by reading those bytes back. Varints are seven-bit groups with the lowest group
 * first. Optionals and variants start with a marker or tag byte, and sequences, texts and byte
 * strings start with a count. Malformed input goes through one table that compares the error's
 * display text. A second table checks which UTF-8 a text may hold. Each case builds its own Writer
 * or Reader, so no position carries over between cases.
 */
#include "brivel/transport/binary_codec.hpp"

#include <netinet/in.h>

#include <functional>

#include <gtest/gtest.h>

namespace brivel::transport {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Gives `count` copies of `byte` followed by `tail`; repeat(0xFF, 9, {0x01}) is the ten-byte
// varint of UINT64_MAX.
Bytes repeat(std::uint8_t byte, std::size_t count, Bytes tail = {}) {
    Bytes out(count, byte);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(BinaryCodec, VarintsAreLittleEndianBase128) {
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    };
    // 300 is 0b10_0101100: its low seven bits 0x2C get the continuation bit and become 0xAC, and
    // 300 >> 7 = 2 ends it as 0x02. UINT64_MAX fills nine groups of seven bits (0xFF each), and
    // its last bit goes in a tenth byte, 0x01.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {123456789, {0x95, 0x9A, 0xEF, 0x3A}},
        {UINT64_MAX, repeat(0xFF, 9, {0x01})},
    };
    for (const auto& c : cases) {
        Writer writer;
        writer.write_u64(c.value);
        EXPECT_EQ(writer.bytes(), c.bytes) << c.value;
        Reader reader(c.bytes);
        EXPECT_EQ(reader.read_u64(), c.value);
        // A zero remainder shows the reader took exactly the bytes the writer produced, no more
        // and no fewer.
        EXPECT_EQ(reader.remaining(), 0u);
    }
}

TEST(BinaryCodec, OptionalIsAMarkerByteThenTheValue) {
    Writer writer;
    writer.write_optional(std::optional<std::uint64_t>(123456789), [](Writer& w, std::uint64_t v) { w.write_u64(v); });
    writer.write_optional(std::optional<std::uint64_t>(), [](Writer& w, std::uint64_t v) { w.write_u64(v); });
    // The marker 0x01 comes first, then the same four varint bytes as 123456789 in the varint
    // table. The absent value is the single byte 0x00 with nothing after it.
    const Bytes expected{0x01, 0x95, 0x9A, 0xEF, 0x3A, 0x00};
    EXPECT_EQ(writer.bytes(), expected);

    Reader reader(expected);
    auto read_u64 = [](Reader& r) { return r.read_u64(); };
    // read_optional calls the given read function only after a 0x01 marker. Each result is a
    // Decoded wrapping the optional.
    EXPECT_EQ(reader.read_optional(read_u64), Decoded<std::optional<std::uint64_t>>(123456789));
    EXPECT_EQ(reader.read_optional(read_u64), Decoded<std::optional<std::uint64_t>>(std::nullopt));
}

TEST(BinaryCodec, WidestValuesOfEachWidthDecode) {
    // 65535 has 16 bits: two full groups 0xFF 0xFF carry 14 of them, and a third byte holds the
    // remaining 2 as 0x03. UINT32_MAX's 32 bits take four full groups plus 0x0F.
    const Bytes u16_max{0xFF, 0xFF, 0x03};
    const Bytes u32_max{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(Reader(u16_max).read_u16(), 65535);
    EXPECT_EQ(Reader(u32_max).read_u32(), UINT32_MAX);
}

// Folds a Decoded into one string, "decoded" or the error's display text, so success and each
// failure compare with a single EXPECT_EQ.
template <typename T>
std::string error_text(const Decoded<T>& decoded) {
    return decoded ? "decoded" : decoded.error().display();
}

// Every malformed input is refused with a text that names what went wrong.
TEST(BinaryCodec, MalformedInputIsRefusedWithItsReason) {
    using Read = std::function<std::string(Reader&)>;
    Read u16 = [](Reader& r) { return error_text(r.read_u16()); };
    Read u32 = [](Reader& r) { return error_text(r.read_u32()); };
    Read u64 = [](Reader& r) { return error_text(r.read_u64()); };
    Read text = [](Reader& r) { return error_text(r.read_text()); };
    Read address = [](Reader& r) { return error_text(r.read_socket_address()); };
    struct Case {
        const char* what;
        Bytes input;
        Read read;
        std::string error;
    };
    // "too large" means the last allowed byte sets bits beyond the width: the tenth u64 byte may
    // only be 0 or 1, the fifth u32 byte at most 0x0F, the third u16 byte at most 0x03. "too long"
    // means that byte still has its continuation bit set (0x80, 0x83), even when the byte after it
    // is 0x00. read_tag(11) accepts tags 0 to 10, so 11 is refused. A count that promises more
    // bytes or elements than remain fails as end of input.
    const Case cases[] = {
        {"empty input", {}, u64, "unexpected end of input"},
        {"varint cut short", {0x80}, u64, "unexpected end of input"},
        {"u64 of 11 bytes", repeat(0xFF, 10, {0x01}), u64, "varint too long for u64"},
        {"u64 tenth byte above 1", repeat(0xFF, 9, {0x02}), u64, "varint too large for u64"},
        {"u32 fifth byte 16", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, u32, "varint too large for u32"},
        {"u32 of 6 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}, u32, "varint too long for u32"},
        {"port third byte 4", {0xFF, 0xFF, 0x04}, u16, "varint too large for u16"},
        {"port of 4 bytes", {0xFF, 0xFF, 0x83, 0x00}, u16, "varint too long for u16"},
        {"tag 11 of 11 variants",
         {0x0B},
         [](Reader& r) { return error_text(r.read_tag(11)); },
         "unknown variant tag 11"},
        {"bool 2", {0x02}, [](Reader& r) { return error_text(r.read_bool()); }, "invalid bool byte 2"},
        {"option marker 2",
         {0x02, 0x00},
         [](Reader& r) { return error_text(r.read_optional([](Reader& v) { return v.read_u64(); })); },
         "invalid option tag 2"},
        {"text longer than input", {0x05, 'a', 'b'}, text, "unexpected end of input"},
        {"text byte FF", {0x01, 0xFF}, text, "invalid UTF-8 in text"},
        {"byte string longer than input",
         {0x03, 0x01},
         [](Reader& r) { return error_text(r.read_bytes()); },
         "unexpected end of input"},
        {"fixed array cut short", repeat(0x00, 31), [](Reader& r) { return error_text(r.read_fixed<32>()); },
         "unexpected end of input"},
        {"address tag 2", {0x02, 1, 2, 3, 4, 0x00}, address, "unknown variant tag 2"},
        {"address without port", {0x00, 1, 2, 3, 4}, address, "unexpected end of input"},
        {"sequence count beyond input",
         {0x03, 0x01, 0x02},
         [](Reader& r) { return error_text(r.read_sequence([](Reader& v) { return v.read_u64(); })); },
         "unexpected end of input"},
    };
    for (const auto& c : cases) {
        // A fresh Reader per case, so an earlier failure cannot leave this one at a shifted
        // position.
        Reader reader(c.input);
        EXPECT_EQ(c.read(reader), c.error) << c.what;
    }
}

TEST(BinaryCodec, TextsMustBeStrictUtf8) {
    struct Case {
        Bytes bytes;
        bool valid;
    };
    // Valid texts reach U+10FFFF. Refused are stray continuation bytes, overlong forms, UTF-16
    // surrogates (0xED 0xA0 starts U+D800), anything above U+10FFFF and sequences that stop
    // partway.
    const Case cases[] = {
        {{'h', 0xC3, 0xA9}, true},          // é
        {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
        {{0x80}, false},                    // lone continuation byte
        {{0xC0, 0x80}, false},              // overlong NUL
        {{0xE0, 0x80, 0x80}, false},        // overlong
        {{0xED, 0xA0, 0x80}, false},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xE2, 0x82}, false},              // cut short
    };
    for (const auto& c : cases) {
        // The length goes in as one byte; this is right only because every case is shorter than
        // 128 bytes, so its varint is that byte alone.
        Bytes input{static_cast<std::uint8_t>(c.bytes.size())};
        input.insert(input.end(), c.bytes.begin(), c.bytes.end());
        Reader reader(input);
        EXPECT_EQ(error_text(reader.read_text()), c.valid ? "decoded" : "invalid UTF-8 in text")
            << ::testing::PrintToString(c.bytes);
    }
}

TEST(BinaryCodec, SocketAddressesAreTagAddressBytesAndPort) {
    // A candidates request: tag 3, session 300, one IPv4 address.
    Writer writer;
    writer.write_tag(3);
    writer.write_u64(300);
    const std::vector<ip::udp::endpoint> addresses{{ip::make_address("192.168.1.20"), 50000}};
    writer.write_sequence(std::span(addresses),
                          [](Writer& w, const ip::udp::endpoint& a) { w.write_socket_address(a); });
    const Bytes expected{0x03, 0xAC, 0x02, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x14, 0xD0, 0x86, 0x03};
    EXPECT_EQ(writer.bytes(), expected);

    Reader reader(expected);
    // The bound 6 allows tags 0 to 5, so tag 3 reads back.
    EXPECT_EQ(reader.read_tag(6), 3u);
    EXPECT_EQ(reader.read_u64(), 300u);
    auto decoded = reader.read_sequence([](Reader& r) { return r.read_socket_address(); });
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, addresses);
}

TEST(BinaryCodec, Ipv6AddressTravelsWithoutFlowLabelAndScope) {
    ip::udp::endpoint link_local(ip::make_address("fe80::1%7"), 443);
    // Writes a nonzero flow label straight into the sockaddr, next to scope 7, so the test can
    // show the encoding carries neither.
    reinterpret_cast<sockaddr_in6*>(link_local.data())->sin6_flowinfo = htonl(0x12345);
    Writer writer;
    writer.write_socket_address(link_local);
    // The IPv6 tag 0x01 comes first, then 16 address bytes: FE 80, thirteen zeros and 01. Port 443
    // follows: 443 mod 128 = 59 → 0xBB, then 443 >> 7 = 3 → 0x03.
    Bytes expected{0x01, 0xFE, 0x80};
    expected.resize(expected.size() + 13, 0x00);
    expected.insert(expected.end(), {0x01, 0xBB, 0x03});
    EXPECT_EQ(writer.bytes(), expected);

    Reader reader(writer.bytes());
    auto decoded = reader.read_socket_address();
    ASSERT_TRUE(decoded);
    // The decoded endpoint has scope 0 and flow label 0, and prints without a "%7" suffix.
    EXPECT_EQ(decoded->address().to_v6().scope_id(), 0u);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(decoded->data())->sin6_flowinfo, 0u);
    EXPECT_EQ(decoded->address().to_string(), "fe80::1");
    EXPECT_EQ(decoded->port(), 443);
}

// sequence_reservation limits how many elements a sequence count may reserve up front. The limit
// is about 1 MiB of elements: 1,048,576 / 8 = 131,072 u64s, and fewer for the larger endpoint
// type. A small count (10) is reserved as given. A count larger than the bytes left reserves
// nothing, since each element takes at least one byte.
TEST(BinaryCodec, SequenceCountReservesAtMostOneMebibyteAndNothingBeyondTheInput) {
    const Bytes input(2 * 1024 * 1024, 0x00);
    Reader reader(input);
    EXPECT_EQ(reader.sequence_reservation<std::uint64_t>(10), 10u);
    EXPECT_EQ(reader.sequence_reservation<std::uint64_t>(1'000'000), 131'072u);
    EXPECT_EQ(reader.sequence_reservation<std::uint64_t>(input.size() + 1), 0u);
    EXPECT_EQ(reader.sequence_reservation<ip::udp::endpoint>(1'000'000), 32'768u);
}

}  // namespace
}  // namespace brivel::transport
