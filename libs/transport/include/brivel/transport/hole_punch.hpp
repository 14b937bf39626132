// Hole punching on the receiving side: single zero bytes sent from the endpoint's own address and port
// towards the other PC's candidates, so that the network address translators on the way let its QUIC
// packets in. Nothing is reported: the datagrams help or they do not.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/udp_socket.hpp"

namespace brivel::transport {

inline constexpr int punch_rounds = 15;
inline constexpr std::chrono::milliseconds punch_pause{200};
// The whole payload of a hole-punching datagram.
inline constexpr std::uint8_t punch_byte = 0x00;

// The first rounds go only as far as this PC's own address translator. A translator that masquerades keeps
// an entry for every datagram that reaches it from outside; when our punch reaches the other PC's translator
// before the other PC's first QUIC packet has left through it, that entry is in the way, and the translator
// gives the packet a new public port that we never punch towards. Two hops pass the router on this PC's own
// network (which then expects the other PC's packets) and end at the next router on the way; a PC whose
// translator lies farther away gets its hole from the later rounds, which go all the way.
inline constexpr int short_punch_rounds = 3;
inline constexpr int short_punch_hops = 2;

// At most this many targets are punched, whatever the list from the signaling server holds: an honest PC
// offers two candidates, and a longer list must not turn this PC into a sender of datagrams to strangers.
inline constexpr std::size_t max_punch_targets = 8;

// The candidates worth punching towards, in their order: IPv4 addresses other than 0.0.0.0 and 127.x.x.x,
// the first `max_punch_targets` of them.
std::vector<boost::asio::ip::udp::endpoint> punch_targets(std::span<const boost::asio::ip::udp::endpoint> candidates);

// Punches from a duplicate of the endpoint's socket as `udp_punch_task` does, unless no candidate qualifies or
// the socket cannot be duplicated: the first round is sent before this returns, the rest on the endpoint's
// executor. Never fails; nobody waits for the rounds.
void start_hole_punching(const QuicEndpoint& endpoint, std::span<const boost::asio::ip::udp::endpoint> candidates);

// Sends one datagram to every target in order, `punch_rounds` times with `punch_pause` between rounds,
// ignoring send errors, then closes `socket`. The first `short_punch_rounds` rounds travel `short_punch_hops`
// hops; the rest leave with the socket's own time to live.
boost::asio::awaitable<void> udp_punch_task(UdpSocketHandle socket,
                                            std::vector<boost::asio::ip::udp::endpoint> targets);

}  // namespace brivel::transport
