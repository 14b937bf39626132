#include "udp_relay_bridge.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/log/log.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "datagram_io.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "transport::relay";
// Datagrams drained from a socket before the bridge lets its other work run.
constexpr int batch_limit = 64;

class UdpRelayBridge : public std::enable_shared_from_this<UdpRelayBridge> {
public:
    UdpRelayBridge(udp::socket bridge, udp::socket relay, const RelayToken& token, std::uint64_t cookie,
                   std::optional<udp::endpoint> local_peer, const RelayTimings& timings)
        : bridge_(std::move(bridge)),
          relay_(std::move(relay)),
          token_(token),
          cookie_(cookie),
          local_peer_(local_peer),
          timings_(timings),
          last_activity_(Clock::now()) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        co_await (local_to_relay() || relay_to_local() || keep_alive());
    }

private:
    // A datagram one byte over the limit shows that the real one was longer; it is dropped, not cut short.
    using Buffer = std::array<std::uint8_t, relay_datagram_limit + 1>;

    asio::awaitable<void> local_to_relay() {
        Buffer buffer;
        udp::endpoint from;
        while (true) {
            co_await wait_readable(bridge_);
            for (int i = 0; i < batch_limit; ++i) {
                boost::system::error_code error;
                auto size = receive_now(bridge_, buffer, from, error);
                if (!size) break;
                if (*size > relay_datagram_limit) continue;
                local_peer_ = from;
                last_activity_ = Clock::now();
                co_await send_datagram(relay_, std::span(buffer.data(), *size));
            }
        }
    }

    asio::awaitable<void> relay_to_local() {
        Buffer buffer;
        while (true) {
            co_await wait_readable(relay_);
            for (int i = 0; i < batch_limit; ++i) {
                boost::system::error_code error;
                auto size = receive_now(relay_, buffer, error);
                if (!size) break;
                if (*size > relay_datagram_limit) continue;
                auto datagram = std::span<const std::uint8_t>(buffer.data(), *size);
                if (auto control = decode_relay_control(datagram)) {
                    if (auto* cookie = std::get_if<RelayCookie>(&*control)) {
                        cookie_ = cookie->cookie;
                        co_await send_join();
                    }
                    continue;
                }
                last_activity_ = Clock::now();
                if (local_peer_) co_await send_datagram(bridge_, datagram, *local_peer_);
            }
        }
    }

    asio::awaitable<void> keep_alive() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next_tick = Clock::now();
        while (true) {
            timer.expires_at(next_tick);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            next_tick += timings_.udp_keep_alive_interval;
            if (Clock::now() - last_activity_ > timings_.udp_inactivity_limit) {
                log::debug(log_target, "UDP relay bridge closed");
                co_return;
            }
            co_await send_join();
        }
    }

    asio::awaitable<void> send_join() {
        auto join = encode_relay_control(RelayJoin{token_, cookie_});
        co_await send_datagram(relay_, join);
    }

    udp::socket bridge_;
    udp::socket relay_;
    RelayToken token_;
    std::uint64_t cookie_;
    std::optional<udp::endpoint> local_peer_;
    RelayTimings timings_;
    Clock::time_point last_activity_;
};

}  // namespace

void start_udp_relay_bridge(udp::socket bridge, udp::socket relay, const RelayToken& token, std::uint64_t cookie,
                            std::optional<udp::endpoint> local_peer, const RelayTimings& timings) {
    auto strand = asio::make_strand(bridge.get_executor());
    auto task = std::make_shared<UdpRelayBridge>(std::move(bridge), std::move(relay), token, cookie, local_peer,
                                                 timings);
    asio::co_spawn(strand, [task]() { return task->run(); }, asio::detached);
}

}  // namespace brivel::transport
