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
        if (targets.size() == max_punch_targets) break;
        if (!candidate.address().is_v4()) continue;
        const auto address = candidate.address().to_v4();
        if (address.is_unspecified() || address.to_bytes()[0] == 127) continue;
        targets.push_back(candidate);
    }
    return targets;
}

void start_hole_punching(const QuicEndpoint& endpoint, std::span<const ip::udp::endpoint> candidates) {
    auto targets = punch_targets(candidates);
    auto duplicate = endpoint.duplicate_socket();
    if (!duplicate || targets.empty()) return;
    asio::co_spawn(endpoint.executor(), udp_punch_task(std::move(*duplicate), std::move(targets)), asio::detached);
}

asio::awaitable<void> udp_punch_task(UdpSocketHandle socket, std::vector<ip::udp::endpoint> targets) {
    const std::uint8_t payload[] = {punch_byte};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int round = 0; round < punch_rounds; ++round) {
        for (const auto& target : targets) {
            if (round < short_punch_rounds) {
                (void)socket.send_to(payload, target, short_punch_hops);
            } else {
                (void)socket.send_to(payload, target);
            }
        }
        pause.expires_after(punch_pause);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace brivel::transport
