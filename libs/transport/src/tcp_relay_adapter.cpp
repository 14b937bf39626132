#include "tcp_relay_adapter.hpp"

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "datagram_io.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view log_target = "transport::relay";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Datagrams gathered into one write to the relay at most.
constexpr int batch_limit = 32;

std::string peer_text(const std::optional<udp::endpoint>& peer) {
    return peer ? fmt::format("Some({})", fmt::streamed(*peer)) : std::string("None");
}

class TcpRelayAdapter : public std::enable_shared_from_this<TcpRelayAdapter> {
public:
    TcpRelayAdapter(udp::socket bridge, tcp::socket stream, std::optional<udp::endpoint> local_peer)
        : bridge_(std::move(bridge)), stream_(std::move(stream)), local_peer_(local_peer) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        co_await (local_to_relay() || relay_to_local());
        log::debug(log_target, "relay adapter forwarding loop exited");
    }

private:
    asio::awaitable<void> local_to_relay() {
        // One byte over the limit shows that a datagram was longer; it is dropped, not cut short.
        std::array<std::uint8_t, relay_datagram_limit + 1> buffer;
        std::vector<std::uint8_t> frames;
        udp::endpoint from;
        while (true) {
            if (auto error = co_await wait_readable(bridge_)) co_return;
            frames.clear();
            bool failed = false;
            for (int i = 0; i < batch_limit; ++i) {
                boost::system::error_code error;
                auto size = receive_now(bridge_, buffer, from, error);
                if (!size) {
                    failed = error != asio::error::would_block;
                    break;
                }
                if (*size > relay_datagram_limit) continue;
                local_peer_ = from;
                if (log::enabled(log::Level::Debug, log_target)) {
                    log::debug(log_target, "relay adapter: local -> relay",
                               {log::shown("n", *size), log::shown("from", fmt::streamed(from))});
                }
                append_relay_frame(frames, std::span(buffer.data(), *size));
            }
            if (!frames.empty()) {
                auto [error, written] = co_await asio::async_write(stream_, asio::buffer(frames), use_tuple);
                if (error) co_return;
            }
            if (failed) co_return;
        }
    }

    asio::awaitable<void> relay_to_local() {
        RelayFrameReader reader;
        while (true) {
            auto space = reader.free_space();
            auto [error, size] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (error) co_return;
            reader.commit(size);
            while (true) {
                auto next = reader.next();
                if (std::holds_alternative<RelayFrameReader::NeedMore>(next)) break;
                if (auto* oversized = std::get_if<RelayFrameReader::Oversized>(&next)) {
                    log::warn(log_target, "relay adapter: oversized frame from relay, dropping connection",
                              {log::shown("len", oversized->length)});
                    co_return;
                }
                auto datagram = std::get<RelayFrameReader::Frame>(next).datagram;
                if (log::enabled(log::Level::Debug, log_target)) {
                    log::debug(log_target, "relay adapter: relay -> local",
                               {log::shown("n", datagram.size()), log::shown("peer", peer_text(local_peer_))});
                }
                if (!local_peer_) {
                    log::debug(log_target, "relay adapter dropped packet: no local peer known yet");
                    continue;
                }
                if (auto send_error = co_await send_datagram(bridge_, datagram, *local_peer_)) co_return;
            }
        }
    }

    udp::socket bridge_;
    tcp::socket stream_;
    // Shared by the two directions; both run on one strand, so they never touch it at the same time.
    std::optional<udp::endpoint> local_peer_;
};

}  // namespace

void start_tcp_relay_adapter(udp::socket bridge, tcp::socket stream, std::optional<udp::endpoint> local_peer) {
    auto strand = asio::make_strand(bridge.get_executor());
    auto task = std::make_shared<TcpRelayAdapter>(std::move(bridge), std::move(stream), local_peer);
    asio::co_spawn(strand, [task]() { return task->run(); }, asio::detached);
}

}  // namespace brivel::transport
