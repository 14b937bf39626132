// STUN, as far as learning this PC's public address goes: the list of servers to ask, the Binding Request,
// and the checks an answer must pass before its XOR-MAPPED-ADDRESS is believed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// The environment variable that names the STUN servers: entries separated by commas, or "none".
inline constexpr const char* stun_environment_variable = "BRIVEL_STUN";
// The entry used when the variable is unset or not valid Unicode.
inline constexpr std::string_view builtin_stun_server = "stun.cloudflare.com:3478";

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::size_t stun_header_size = 20;
// Room for one answer.
inline constexpr std::size_t stun_answer_buffer_size = 576;

using StunTransactionId = std::array<std::uint8_t, 12>;

// The servers to ask, read from the environment at every call.
std::vector<std::string> stun_servers_from_env();
// The same rules on a given value: nullopt stands for an unset variable.
std::vector<std::string> stun_servers_from_text(std::optional<std::string_view> value);

// 12 bytes from the operating system's secure random source.
StunTransactionId new_stun_transaction_id();

// The 20-byte Binding Request (no attributes) with `transaction`.
std::array<std::uint8_t, stun_header_size> stun_binding_request(const StunTransactionId& transaction);

// The address in a Binding Success Response to `transaction`, or nothing when the datagram fails any check:
// header, type, cookie and transaction, then the attribute walk, then the first XOR-MAPPED-ADDRESS.
std::optional<boost::asio::ip::udp::endpoint> parse_stun_answer(std::span<const std::uint8_t> datagram,
                                                                const StunTransactionId& transaction);

}  // namespace brivel::transport
