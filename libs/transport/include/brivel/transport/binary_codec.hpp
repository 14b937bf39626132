// The compact binary encoding shared by the peer session messages and the signaling messages: unsigned
// integers as little-endian base-128 varints, single bytes as themselves, booleans and option markers as one
// byte 0 or 1, texts, byte strings and sequences as a varint length and their items, enumerations as a varint
// tag and the variant's fields, fixed-size byte arrays as their bytes, socket addresses as variant 0 (IPv4) or
// 1 (IPv6), the address bytes and the port. A family of messages gives each message its tag in a `WireTags`
// table, so that the wire never depends on the order of a variant's alternatives.
//
// Decoding is strict about what it reads and lenient about what follows: bytes after a complete value are
// left to the caller, who ignores them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// Why a value could not be decoded.
struct DecodeError {
    enum class Kind {
        UnexpectedEnd,      // the input ended inside a value
        VarintTooLong,      // more bytes than the width allows
        VarintTooLarge,     // the last allowed byte carries bits beyond the width
        InvalidBool,        // a boolean byte other than 0 or 1
        InvalidOptionTag,   // an option marker other than 0 or 1
        UnknownVariantTag,  // an enumeration index beyond its variants
        InvalidUtf8,        // a text that is not UTF-8
    };
    Kind kind = Kind::UnexpectedEnd;
    // The varint's width in bits (16, 32, 64), or the offending byte or tag.
    std::uint64_t value = 0;

    // "unexpected end of input", "varint too long for u32", "varint too large for u16", "invalid bool byte 2",
    // "invalid option tag 2", "unknown variant tag 11", "invalid UTF-8 in text".
    std::string display() const;
    bool operator==(const DecodeError&) const = default;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

class Writer {
public:
    Writer() = default;
    // Starts with `prefix` zero bytes already in the buffer (room for a frame header).
    explicit Writer(std::size_t prefix) : buffer_(prefix, 0) {}

    void write_u8(std::uint8_t value) { buffer_.push_back(value); }
    void write_bool(bool value) { write_u8(value ? 1 : 0); }
    void write_u16(std::uint16_t value) { write_varint(value); }
    void write_u32(std::uint32_t value) { write_varint(value); }
    void write_u64(std::uint64_t value) { write_varint(value); }
    // An enumeration's variant index.
    void write_tag(std::uint32_t tag) { write_varint(tag); }
    // A collection's length (texts, byte strings, sequences).
    void write_length(std::size_t length) { write_varint(length); }

    void write_text(std::string_view text);
    // A byte string: its length, then its bytes.
    void write_bytes(std::span<const std::uint8_t> bytes);
    // A fixed-size array: its bytes only.
    void write_fixed(std::span<const std::uint8_t> bytes);
    void write_socket_address(const boost::asio::ip::udp::endpoint& address);

    template <typename T, typename WriteValue>
    void write_optional(const std::optional<T>& value, WriteValue write_value) {
        write_u8(value ? 1 : 0);
        if (value) write_value(*this, *value);
    }

    template <typename T, typename WriteElement>
    void write_sequence(std::span<const T> elements, WriteElement write_element) {
        write_length(elements.size());
        for (const T& element : elements) write_element(*this, element);
    }

    const std::vector<std::uint8_t>& bytes() const { return buffer_; }
    std::vector<std::uint8_t>& bytes() { return buffer_; }
    std::vector<std::uint8_t> take() && { return std::move(buffer_); }

private:
    void write_varint(std::uint64_t value);

    std::vector<std::uint8_t> buffer_;
};

class Reader {
public:
    // The most memory a sequence's count may make the decoder reserve before its elements arrive.
    static constexpr std::size_t max_sequence_reservation_bytes = 1024 * 1024;

    explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

    Decoded<std::uint8_t> read_u8();
    Decoded<bool> read_bool();
    Decoded<std::uint16_t> read_u16();
    Decoded<std::uint32_t> read_u32();
    Decoded<std::uint64_t> read_u64();
    // An enumeration's variant index, refused when it is `variant_count` or more.
    Decoded<std::uint32_t> read_tag(std::uint32_t variant_count);
    // A collection's length; not checked against what is left.
    Decoded<std::uint64_t> read_length() { return read_u64(); }

    Decoded<std::string> read_text();
    Decoded<std::vector<std::uint8_t>> read_bytes();
    // A byte string left where it lies in the input.
    Decoded<std::span<const std::uint8_t>> read_bytes_view();
    Decoded<boost::asio::ip::udp::endpoint> read_socket_address();

    template <std::size_t N>
    Decoded<std::array<std::uint8_t, N>> read_fixed() {
        auto bytes = take(N);
        if (!bytes) return std::unexpected(bytes.error());
        std::array<std::uint8_t, N> out{};
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return out;
    }

    // `read_value(Reader&)` returns Decoded<T>.
    template <typename ReadValue>
    auto read_optional(ReadValue read_value)
        -> Decoded<std::optional<typename std::invoke_result_t<ReadValue&, Reader&>::value_type>> {
        using T = typename std::invoke_result_t<ReadValue&, Reader&>::value_type;
        auto marker = read_u8();
        if (!marker) return std::unexpected(marker.error());
        if (*marker == 0) return std::optional<T>();
        if (*marker != 1) return std::unexpected(DecodeError{DecodeError::Kind::InvalidOptionTag, *marker});
        auto value = read_value(*this);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }

    // `read_element(Reader&)` returns Decoded<T>. The count is not trusted for memory: at most
    // `sequence_reservation(count)` elements are reserved up front, and the list grows as elements arrive.
    template <typename ReadElement>
    auto read_sequence(ReadElement read_element)
        -> Decoded<std::vector<typename std::invoke_result_t<ReadElement&, Reader&>::value_type>> {
        using T = typename std::invoke_result_t<ReadElement&, Reader&>::value_type;
        auto count = read_length();
        if (!count) return std::unexpected(count.error());
        std::vector<T> elements;
        elements.reserve(sequence_reservation<T>(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto element = read_element(*this);
            if (!element) return std::unexpected(element.error());
            elements.push_back(std::move(*element));
        }
        return elements;
    }

    // How many elements of T a sequence announcing `count` may reserve: none when the count exceeds the bytes
    // left (every element takes at least one byte), else the count capped at 1 MiB worth of elements.
    template <typename T>
    std::size_t sequence_reservation(std::uint64_t count) const {
        if (count > remaining()) return 0;
        constexpr std::size_t cap = max_sequence_reservation_bytes / reservation_unit_size<T>();
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
    }

    std::size_t remaining() const { return input_.size() - position_; }

    // The size one element counts for in the 1 MiB reservation: a socket address counts 32 bytes (IPv6
    // address, port, flow label and scope), so at most 32,768 addresses or 131,072 numbers are reserved.
    template <typename T>
    static constexpr std::size_t reservation_unit_size() {
        if constexpr (std::is_same_v<T, boost::asio::ip::udp::endpoint>) {
            return 32;
        } else {
            return sizeof(T);
        }
    }

private:
    Decoded<std::uint64_t> read_varint(unsigned width_bits);
    Decoded<std::span<const std::uint8_t>> take(std::uint64_t count);

    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
};

// One message of a family and its wire tag.
template <typename Message, std::uint32_t Tag>
struct WireTag {
    using type = Message;
    static constexpr std::uint32_t tag = Tag;
};

// What `WireTags` demands of a table: as many entries as the variant has alternatives, each alternative in
// exactly one entry (so no entry names a type from elsewhere), and no tag twice.
template <typename Variant, typename... Entries>
struct WireTagCheck;

template <typename... Alternatives, typename... Entries>
struct WireTagCheck<std::variant<Alternatives...>, Entries...> {
    template <typename Message>
    static constexpr std::size_t entries_for = (std::size_t{std::is_same_v<Message, typename Entries::type>} + ... + 0);

    static constexpr bool complete = sizeof...(Entries) == sizeof...(Alternatives);
    static constexpr bool each_message_once = ((entries_for<Alternatives> == 1) && ...);
    static constexpr bool tags_unique = [] {
        constexpr std::array<std::uint32_t, sizeof...(Entries)> tags{Entries::tag...};
        for (std::size_t i = 0; i < tags.size(); ++i) {
            for (std::size_t j = i + 1; j < tags.size(); ++j) {
                if (tags[i] == tags[j]) return false;
            }
        }
        return true;
    }();
    static constexpr bool sound = complete && each_message_once && tags_unique;
};

// The tag table of one message family, `Variant`, checked at compile time: a message added to the variant
// without a tag, a message tagged twice, or two messages with one tag do not compile. Encoding and decoding
// both go through the table, so the tags on the wire are the ones written here whatever the variant's order.
template <typename Variant, typename... Entries>
class WireTags {
    using Check = WireTagCheck<Variant, Entries...>;
    static_assert(Check::complete, "every message of the family needs exactly one tag");
    static_assert(Check::each_message_once, "every message of the family needs exactly one tag");
    static_assert(Check::tags_unique, "two messages of the family share a tag");

public:
    template <typename Message>
    static constexpr std::uint32_t tag() {
        static_assert(Check::template entries_for<Message> == 1, "not a message of this family");
        std::uint32_t found = 0;
        (void)((std::is_same_v<Message, typename Entries::type> && (found = Entries::tag, true)) || ...);
        return found;
    }

    // The message's tag, then its fields as `write_fields(writer, message)` writes them.
    template <typename WriteFields>
    static void encode(Writer& writer, const Variant& message, WriteFields&& write_fields) {
        std::visit(
            [&](const auto& alternative) {
                writer.write_tag(tag<std::remove_cvref_t<decltype(alternative)>>());
                write_fields(writer, alternative);
            },
            message);
    }

    // A tag, then the fields of its message as `read_fields(reader, std::type_identity<Message>{})` reads them
    // (a `Decoded<Message>`). A tag outside the table is `UnknownVariantTag`.
    template <typename ReadFields>
    static Decoded<Variant> decode(Reader& reader, ReadFields&& read_fields) {
        auto tag = reader.read_u32();
        if (!tag) return std::unexpected(tag.error());
        std::optional<Decoded<Variant>> message;
        (void)((*tag == Entries::tag &&
                (message.emplace(widen(read_fields(reader, std::type_identity<typename Entries::type>{}))), true)) ||
               ...);
        if (!message) return std::unexpected(DecodeError{DecodeError::Kind::UnknownVariantTag, *tag});
        return std::move(*message);
    }

private:
    template <typename Message>
    static Decoded<Variant> widen(Decoded<Message>&& fields) {
        if (!fields) return std::unexpected(fields.error());
        return Variant(std::in_place_type<Message>, std::move(*fields));
    }
};

}  // namespace brivel::transport
