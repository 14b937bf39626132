/*
 * Opens paths through address translators by sending one-byte punch datagrams to a peer's
 * candidate addresses from a duplicate of the endpoint's socket. punch_targets keeps only usable
 * IPv4 candidates, up to max_punch_targets. send_punch_round sends one byte to each target: the
 * first short_punch_rounds rounds pass short_punch_hops, and later rounds use the socket's
 * default. Round 0 is sent synchronously, and the remaining rounds follow punch_pause apart in a
 * coroutine. start_hole_punching spawns that coroutine detached, while udp_punch_task lets a
 * caller await every round.
 */
#include "brivel/transport/hole_punch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transport {

namespace asio = boost::asio;
namespace ip = asio::ip;

std::vector<ip::udp::endpoint> punch_targets(std::span<const ip::udp::endpoint> candidates) {
    std::vector<ip::udp::endpoint> targets;
    for (const auto& candidate : candidates) {
        // The cap is checked before each push, so valid candidates past the first
        // max_punch_targets accepted ones are ignored.
        if (targets.size() == max_punch_targets) break;
        if (!candidate.address().is_v4()) continue;
        const auto address = candidate.address().to_v4();
        if (address.is_unspecified() || address.to_bytes()[0] == 127) continue;
        targets.push_back(candidate);
    }
    return targets;
}

namespace {

void send_punch_round(const UdpSocketHandle& socket, std::span<const ip::udp::endpoint> targets, int round) {
    const std::uint8_t payload[] = {punch_byte};
    for (const auto& target : targets) {
        // Send results are discarded: a failed punch simply opens nothing, and the other targets
        // still get theirs.
        if (round < short_punch_rounds) {
            (void)socket.send_to(payload, target, short_punch_hops);
        } else {
            (void)socket.send_to(payload, target);
        }
    }
}

// Every round after the first, each after `punch_pause`.
asio::awaitable<void> later_punch_rounds(UdpSocketHandle socket, std::vector<ip::udp::endpoint> targets) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Starts at 1 because round 0 is sent by the caller, so punch_rounds rounds go out in total.
    for (int round = 1; round < punch_rounds; ++round) {
        pause.expires_after(punch_pause);
        boost::system::error_code ignored;
        // The wait's error is not inspected, so each round is sent once the wait completes for any
        // reason.
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        send_punch_round(socket, targets, round);
    }
}

}  // namespace

void start_hole_punching(const QuicEndpoint& endpoint, std::span<const ip::udp::endpoint> candidates) {
    auto targets = punch_targets(candidates);
    auto duplicate = endpoint.duplicate_socket();
    // Without a duplicate socket or a usable target, no round is sent and no coroutine is spawned.
    if (!duplicate || targets.empty()) return;
    // The first round leaves before this returns, so that whatever the caller sends next (our candidates to
    // the server) cannot reach the other PC before our translator has seen our first datagram.
    send_punch_round(*duplicate, targets, 0);
    // The coroutine takes the duplicate socket and the targets by move, so both outlive this call.
    asio::co_spawn(endpoint.executor(), later_punch_rounds(std::move(*duplicate), std::move(targets)), asio::detached);
}

// Sends the same rounds as start_hole_punching, but the caller's await lasts until the last round
// has been sent.
asio::awaitable<void> udp_punch_task(UdpSocketHandle socket, std::vector<ip::udp::endpoint> targets) {
    send_punch_round(socket, targets, 0);
    co_await later_punch_rounds(std::move(socket), std::move(targets));
}

}  // namespace brivel::transport
