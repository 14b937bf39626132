/*
 * Carries UDP datagrams both ways between a local bridge socket and a socket connected to a relay,
 * while joining the relay again at a fixed interval and ending after a long stretch without data.
 * `run` races three coroutines with `||`, so the bridge ends as soon as any one of them returns
 * and the other two are cancelled. They share the object's state without locks because all three
 * run on one strand: `local_to_relay` sets `local_peer_`, which `relay_to_local` reads; both
 * refresh `last_activity_`, which `keep_alive` checks; and a relay `Cookie` replaces `cookie_`,
 * which every later join carries.
 */
#include "udp_relay_bridge.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/log/log.hpp"
#include "brivel/transport/relay_batch.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "datagram_io.hpp"
#include "log_targets.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Batches taken from a socket before the bridge lets its other work run.
constexpr int batches_per_wakeup = 16;

// Owned through `shared_ptr` so that the running coroutines can keep it alive after
// `start_udp_relay_bridge` returns.
class UdpRelayBridge : public std::enable_shared_from_this<UdpRelayBridge> {
public:
    UdpRelayBridge(udp::socket bridge, udp::socket relay, const RelayToken& token, std::uint64_t cookie,
                   std::optional<udp::endpoint> local_peer, const RelayTimings& timings)
        : bridge_(std::move(bridge)),
          relay_(std::move(relay)),
          bridge_io_(bridge_.native_handle()),
          relay_io_(relay_.native_handle()),
          token_(token),
          cookie_(cookie),
          timings_(timings),
          last_activity_(Clock::now()) {
        boost::system::error_code ignored;
        // The error is dropped, so if the relay socket has no remote endpoint, this keeps the
        // endpoint Asio returns on failure.
        relay_address_ = SocketAddress(relay_.remote_endpoint(ignored));
        // Without a local peer, data from the relay is dropped until the local side sends its
        // first datagram.
        if (local_peer) local_peer_ = SocketAddress(*local_peer);
    }

    asio::awaitable<void> run() {
        // Holds the object alive across every suspension until all three loops have ended.
        auto self = shared_from_this();
        // `||` completes when the first operand completes and cancels the others. A true result
        // from `wait_readable` ends either forwarding loop, and an inactivity timeout ends
        // `keep_alive`.
        co_await (local_to_relay() || relay_to_local() || keep_alive());
    }

private:
    // Everything the local endpoint sends goes to the relay unchanged; its sender becomes the local peer.
    asio::awaitable<void> local_to_relay() {
        std::vector<std::uint8_t> buffer(udp_receive_buffer_size);
        while (true) {
            if (co_await wait_readable(bridge_)) co_return;
            // Caps the work done per readiness at 16 batches so that one busy direction cannot
            // starve the other loop or the keep-alive timer on the strand.
            for (int i = 0; i < batches_per_wakeup; ++i) {
                auto received = bridge_io_.receive(buffer);
                if (!received) {
                    // Would-block means the socket is drained, so control goes back to waiting for
                    // readiness.
                    if (would_block(received.error())) break;
                    continue;  // receive errors are passed over
                }
                // Over the relay paths' limit: dropped rather than cut short.
                if (received->segment_size > relay_datagram_limit) continue;
                // The reply address follows the most recent local sender, so a new local source
                // port takes over at once.
                local_peer_ = received->from;
                last_activity_ = Clock::now();
                // The send is awaited, so the next receive waits until this batch has been handed
                // to the relay socket.
                co_await send_batch(relay_, relay_io_, relay_address_, std::span(buffer.data(), received->size),
                                    received->segment_size);
            }
        }
    }

    // Data from the relay goes to the local peer, once one is known; a `Cookie` is taken and answered.
    asio::awaitable<void> relay_to_local() {
        std::vector<std::uint8_t> buffer(udp_receive_buffer_size);
        while (true) {
            if (co_await wait_readable(relay_)) co_return;
            for (int i = 0; i < batches_per_wakeup; ++i) {
                auto received = relay_io_.receive(buffer);
                if (!received) {
                    if (would_block(received.error())) break;
                    continue;
                }
                // One received batch may hold several datagrams of `segment_size` bytes each;
                // control datagrams come out with `control` set.
                auto split = split_relay_batch(std::span(buffer.data(), received->size), received->segment_size);
                for (const auto& piece : split.pieces) {
                    if (piece.control) {
                        // Only a Cookie is answered; any other control datagram is skipped by the
                        // `continue` below.
                        if (auto* cookie = std::get_if<RelayCookie>(&*piece.control)) {
                            cookie_ = cookie->cookie;
                            // Sends a join at once with the new cookie rather than waiting for the
                            // next keep-alive tick.
                            co_await send_join();
                        }
                        continue;
                    }
                    // Only relay data counts as activity here; control datagrams do not keep the
                    // bridge alive.
                    last_activity_ = Clock::now();
                    if (local_peer_) {
                        co_await send_batch(bridge_, bridge_io_, *local_peer_, piece.bytes, received->segment_size);
                    }
                }
            }
        }
    }

    asio::awaitable<void> keep_alive() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The first deadline is now, so a join goes out as soon as the bridge starts. Later
        // deadlines step from the schedule, not from wake-up times, so waits do not drift.
        auto next_tick = Clock::now();
        while (true) {
            timer.expires_at(next_tick);
            // `as_tuple` hands back a failed wait as a value instead of throwing it.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            next_tick += timings_.udp_keep_alive_interval;
            // Joins never refresh `last_activity_`, so only data in either direction keeps the
            // bridge open. For example, with a 10 s interval and a 120 s limit, the bridge ends at
            // the first tick more than 120 s after the last datagram.
            if (Clock::now() - last_activity_ > timings_.udp_inactivity_limit) {
                log::debug(relay_log_target, "UDP relay bridge closed");
                co_return;
            }
            co_await send_join();
        }
    }

    asio::awaitable<void> send_join() {
        // Carries the current `cookie_`, so after a Cookie from the relay, every later join echoes
        // it.
        auto join = encode_relay_control(RelayJoin{token_, cookie_});
        co_await send_datagram(relay_, join);
    }

    udp::socket bridge_;
    udp::socket relay_;
    UdpBatchIo bridge_io_;
    UdpBatchIo relay_io_;
    SocketAddress relay_address_;
    RelayToken token_;
    std::uint64_t cookie_;
    std::optional<SocketAddress> local_peer_;
    RelayTimings timings_;
    Clock::time_point last_activity_;
};

}  // namespace

void start_udp_relay_bridge(udp::socket bridge, udp::socket relay, const RelayToken& token, std::uint64_t cookie,
                            std::optional<udp::endpoint> local_peer, const RelayTimings& timings) {
    // The executor is taken before `bridge` is moved into the bridge object below.
    auto strand = asio::make_strand(bridge.get_executor());
    auto task =
        std::make_shared<UdpRelayBridge>(std::move(bridge), std::move(relay), token, cookie, local_peer, timings);
    // Detached: nothing waits for the bridge to end. The lambda's copy of `task` keeps the object
    // alive until `run` has taken its own reference.
    asio::co_spawn(
        strand, [task]() { return task->run(); }, asio::detached);
}

}  // namespace brivel::transport
