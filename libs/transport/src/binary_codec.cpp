/*
 * Encodes and decodes the compact binary form: unsigned integers as base-128 varints, text and
 * byte strings as a length followed by their bytes, socket addresses as a tag, raw address bytes
 * and a port. The Writer appends to its buffer without failing; each Reader call consumes from a
 * position in its input and returns a DecodeError instead of reading past the end or out of range.
 */
#include "brivel/transport/binary_codec.hpp"

#include <fmt/format.h>

#include "brivel/platform/utf8.hpp"

namespace brivel::transport {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint8_t continuation_bit = 0x80;
constexpr std::uint8_t ipv4_address_tag = 0;
constexpr std::uint8_t ipv6_address_tag = 1;

// Kinds that carry no number keep value 0.
DecodeError error(DecodeError::Kind kind, std::uint64_t value = 0) {
    return DecodeError{kind, value};
}

}  // namespace

// For the varint kinds, value is the target width in bits, as in "varint too long for u16".
std::string DecodeError::display() const {
    switch (kind) {
        case Kind::UnexpectedEnd:
            return "unexpected end of input";
        case Kind::VarintTooLong:
            return fmt::format("varint too long for u{}", value);
        case Kind::VarintTooLarge:
            return fmt::format("varint too large for u{}", value);
        case Kind::InvalidBool:
            return fmt::format("invalid bool byte {}", value);
        case Kind::InvalidOptionTag:
            return fmt::format("invalid option tag {}", value);
        case Kind::UnknownVariantTag:
            return fmt::format("unknown variant tag {}", value);
        case Kind::InvalidUtf8:
            return "invalid UTF-8 in text";
    }
    // Reached only for a kind outside the enumerators.
    return "decode error";
}

// Writer

void Writer::write_varint(std::uint64_t value) {
    // Seven bits per byte, lowest first, the high bit marking that more follow; for example 300
    // becomes 0xAC 0x02.
    while (value >= continuation_bit) {
        buffer_.push_back(static_cast<std::uint8_t>(value | continuation_bit));
        value >>= 7;
    }
    buffer_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::write_text(std::string_view text) {
    // The length comes first, so the reader can take exactly that many bytes back.
    write_length(text.size());
    buffer_.insert(buffer_.end(), text.begin(), text.end());
}

void Writer::write_bytes(std::span<const std::uint8_t> bytes) {
    write_length(bytes.size());
    write_fixed(bytes);
}

void Writer::write_fixed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void Writer::write_socket_address(const ip::udp::endpoint& address) {
    const ip::address host = address.address();
    if (host.is_v4()) {
        write_tag(ipv4_address_tag);
        write_fixed(host.to_v4().to_bytes());
    } else {
        // Flow label and scope stay behind.
        write_tag(ipv6_address_tag);
        // The port follows, which read_socket_address reads back with read_u16.
        write_fixed(host.to_v6().to_bytes());
    }
    write_u16(address.port());
}

// Reader

Decoded<std::span<const std::uint8_t>> Reader::take(std::uint64_t count) {
    // The check comes before any cast, so a huge length taken from input fails here instead of
    // being cut to size_t.
    if (count > remaining()) return std::unexpected(error(DecodeError::Kind::UnexpectedEnd));
    auto bytes = input_.subspan(position_, static_cast<std::size_t>(count));
    position_ += bytes.size();
    return bytes;
}

Decoded<std::uint64_t> Reader::read_varint(unsigned width_bits) {
    // Byte budget per width: 3 for 16 bits, 5 for 32, 10 for 64.
    const unsigned max_bytes = (width_bits + 6) / 7;
    // The final byte may carry only the bits still missing: for 16 bits, 16 - 14 = 2, so at most
    // 3; for 32 at most 15; for 64 at most 1.
    const unsigned last_byte_bits = width_bits - 7 * (max_bytes - 1);
    const std::uint8_t last_byte_max = static_cast<std::uint8_t>((1u << last_byte_bits) - 1);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        auto byte = read_u8();
        if (!byte) return std::unexpected(byte.error());
        if (i == max_bytes - 1) {
            // A continuation bit on the last allowed byte would need a byte beyond the width.
            if (*byte & continuation_bit) return std::unexpected(error(DecodeError::Kind::VarintTooLong, width_bits));
            // For u16, 0xFF 0xFF 0x03 is accepted as 65535, while a last byte of 0x04 is rejected.
            if (*byte > last_byte_max) return std::unexpected(error(DecodeError::Kind::VarintTooLarge, width_bits));
        }
        value |= static_cast<std::uint64_t>(*byte & ~continuation_bit) << (7 * i);
        if (!(*byte & continuation_bit)) break;
    }
    return value;
}

Decoded<std::uint8_t> Reader::read_u8() {
    if (remaining() == 0) return std::unexpected(error(DecodeError::Kind::UnexpectedEnd));
    return input_[position_++];
}

Decoded<bool> Reader::read_bool() {
    auto byte = read_u8();
    if (!byte) return std::unexpected(byte.error());
    if (*byte > 1) return std::unexpected(error(DecodeError::Kind::InvalidBool, *byte));
    return *byte == 1;
}

// The narrowing loses nothing, since read_varint already bounded the value to 16 bits.
Decoded<std::uint16_t> Reader::read_u16() {
    auto value = read_varint(16);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint16_t>(*value);
}

Decoded<std::uint32_t> Reader::read_u32() {
    auto value = read_varint(32);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
}

Decoded<std::uint64_t> Reader::read_u64() {
    return read_varint(64);
}

Decoded<std::uint32_t> Reader::read_tag(std::uint32_t variant_count) {
    auto tag = read_u32();
    // A failed read is passed back as it is; only a read tag is range-checked.
    if (tag && *tag >= variant_count) return std::unexpected(error(DecodeError::Kind::UnknownVariantTag, *tag));
    return tag;
}

Decoded<std::string> Reader::read_text() {
    auto length = read_length();
    if (!length) return std::unexpected(length.error());
    auto bytes = take(*length);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    // The bytes are consumed even when the text turns out invalid.
    if (!platform::is_valid_utf8(text)) return std::unexpected(error(DecodeError::Kind::InvalidUtf8));
    return text;
}

Decoded<std::vector<std::uint8_t>> Reader::read_bytes() {
    auto length = read_length();
    if (!length) return std::unexpected(length.error());
    auto bytes = take(*length);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Decoded<std::span<const std::uint8_t>> Reader::read_bytes_view() {
    auto length = read_length();
    if (!length) return std::unexpected(length.error());
    // The span points into the reader's input and is valid only while that input lives.
    return take(*length);
}

Decoded<ip::udp::endpoint> Reader::read_socket_address() {
    // With read_tag(2) rejecting anything from 2 up, the else branch below sees only the IPv6 tag.
    auto tag = read_tag(2);
    if (!tag) return std::unexpected(tag.error());
    ip::address host;
    if (*tag == ipv4_address_tag) {
        auto bytes = read_fixed<4>();
        if (!bytes) return std::unexpected(bytes.error());
        host = ip::address_v4(*bytes);
    } else {
        auto bytes = read_fixed<16>();
        if (!bytes) return std::unexpected(bytes.error());
        // An IPv6 address comes back without its scope, as the writer never stored one.
        host = ip::address_v6(*bytes);  // scope 0
    }
    auto port = read_u16();
    if (!port) return std::unexpected(port.error());
    return ip::udp::endpoint(host, *port);
}

}  // namespace brivel::transport
