/*
 * Builds STUN Binding requests, reads the mapped address out of Binding success answers, and works
 * out which STUN servers to use. The server list comes from an environment variable, or from the
 * built-in server when the variable is unset or not valid UTF-8; "none" turns STUN off. A caller
 * makes a transaction id, sends stun_binding_request with it, and passes each answer with the same
 * id to parse_stun_answer.
 */
#include "brivel/transport/stun.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brivel/platform/utf8.hpp"

namespace brivel::transport {

namespace {

constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_success = 0x0101;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::size_t attribute_header_size = 4;
constexpr std::size_t smallest_answer = stun_header_size + attribute_header_size;
constexpr std::uint8_t family_ipv4 = 1;
constexpr std::uint8_t family_ipv6 = 2;
constexpr std::string_view no_servers = "none";

// Both readers are big-endian, the STUN byte order, and expect `at` plus the width to lie inside
// bytes.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// std::equal with four iterators also requires equal lengths, so "NONE" matches "none" but "nonex"
// does not. The text is trimmed before this check.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// The XOR-MAPPED-ADDRESS value at `value` (`length` bytes, at least 8), or nothing when its family or length
// is not one of the two known ones.
std::optional<boost::asio::ip::udp::endpoint> mapped_address(std::span<const std::uint8_t> value,
                                                             std::span<const std::uint8_t> header) {
    const std::uint8_t family = value[1];
    // The port is XORed with the cookie's top 16 bits. For IPv4, the address bytes are XORed with
    // the cookie itself, header bytes 4 to 7.
    const auto port = static_cast<std::uint16_t>(read_u16(value, 2) ^ (stun_magic_cookie >> 16));
    if (family == family_ipv4 && value.size() == 8) {
        boost::asio::ip::address_v4::bytes_type address{};
        for (std::size_t i = 0; i < address.size(); ++i) address[i] = value[4 + i] ^ header[4 + i];
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(address), port);
    }
    if (family == family_ipv6 && value.size() == 20) {
        // The key is the magic cookie followed by the transaction id: header bytes 4 to 19.
        boost::asio::ip::address_v6::bytes_type address{};
        for (std::size_t i = 0; i < address.size(); ++i) address[i] = value[4 + i] ^ header[4 + i];
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(address), port);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> stun_servers_from_env() {
    const char* value = std::getenv(stun_environment_variable);
    if (value == nullptr || !platform::is_valid_utf8(value)) return stun_servers_from_text(std::nullopt);
    return stun_servers_from_text(std::string_view(value));
}

std::vector<std::string> stun_servers_from_text(std::optional<std::string_view> value) {
    const std::string_view text = platform::trim_white_space(value.value_or(builtin_stun_server));
    std::vector<std::string> servers;
    if (equals_ignoring_case(text, no_servers)) return servers;
    std::size_t start = 0;
    // Example: " a , ,b" gives "a" and "b". The last piece ends at text.size(), after which start
    // passes the end and the loop stops. An empty text likewise yields an empty list.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = platform::trim_white_space(text.substr(start, comma - start));
        if (!piece.empty()) servers.emplace_back(piece);
        start = comma + 1;
    }
    return servers;
}

StunTransactionId new_stun_transaction_id() {
    StunTransactionId id{};
    std::size_t filled = 0;
    while (filled < id.size()) {
        // Short reads and failed calls are retried until every byte of the id has been filled.
        const auto got = ::getrandom(id.data() + filled, id.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return id;
}

std::array<std::uint8_t, stun_header_size> stun_binding_request(const StunTransactionId& transaction) {
    std::array<std::uint8_t, stun_header_size> request{};
    request[0] = binding_request >> 8;
    request[1] = binding_request & 0xff;
    // The message length stays 0: there are no attributes.
    for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(stun_magic_cookie >> (24 - 8 * i));
    // With the 4-byte cookie at bytes 4 to 7, the transaction id fills bytes 8 onward.
    std::copy(transaction.begin(), transaction.end(), request.begin() + 8);
    return request;
}

std::optional<boost::asio::ip::udp::endpoint> parse_stun_answer(std::span<const std::uint8_t> datagram,
                                                                const StunTransactionId& transaction) {
    if (datagram.size() < stun_header_size || read_u16(datagram, 0) != binding_success ||
        read_u32(datagram, 4) != stun_magic_cookie) {
        return std::nullopt;
    }
    // An answer for another transaction is dropped, as is one too short to hold even one attribute
    // header.
    if (!std::equal(transaction.begin(), transaction.end(), datagram.begin() + 8) ||
        datagram.size() < smallest_answer) {
        return std::nullopt;
    }
    // The header's length field is not trusted; the attributes are walked over what arrived.
    std::size_t at = stun_header_size;
    while (datagram.size() - at >= attribute_header_size) {
        const std::uint16_t type = read_u16(datagram, at);
        const std::size_t length = read_u16(datagram, at + 2);
        const std::size_t value_at = at + attribute_header_size;
        if (length > datagram.size() - value_at) return std::nullopt;
        // The first XOR-MAPPED-ADDRESS of at least 8 bytes decides the result. If its family or
        // length is unknown, the answer yields nothing, and later attributes are not tried.
        if (type == xor_mapped_address && length >= 8) {
            return mapped_address(datagram.subspan(value_at, length), datagram.first(stun_header_size));
        }
        // Values are padded to a 4-byte boundary: a length of 5 is skipped as 8.
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        // An attribute whose padding runs past the datagram ends the parse with no result.
        if (padded > datagram.size() - value_at) return std::nullopt;
        at = value_at + padded;
    }
    return std::nullopt;
}

}  // namespace brivel::transport
