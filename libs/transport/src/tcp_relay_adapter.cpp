#include "tcp_relay_adapter.hpp"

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
#include "brivel/log/log_throttle.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "datagram_io.hpp"
#include "log_targets.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using log::LogThrottle;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Batches from the bridge socket gathered into one write to the relay at most.
constexpr int batches_per_write = 8;

std::string address_text(const std::optional<udp::endpoint>& address) {
    return address ? fmt::format("{}", fmt::streamed(*address)) : std::string("?");
}

std::string peer_text(const std::optional<udp::endpoint>& peer) {
    return peer ? fmt::format("Some({})", fmt::streamed(*peer)) : std::string("None");
}

// One line for each datagram would be about a million lines per GiB relayed (and the default filter shows
// this target's debug lines), so each kind of line is written at most once a second, with how many were left
// out since. Nothing is formatted for a line that is left out.
void debug_throttled(LogThrottle& throttle, std::string_view message, auto&& fields) {
    if (!log::enabled(log::Level::Debug, relay_log_target)) return;
    auto left_out = throttle.admit();
    if (!left_out) return;
    std::vector<log::Field> shown = fields();
    if (*left_out > 0) shown.push_back(log::shown("left_out", *left_out));
    log::debug(relay_log_target, message, std::move(shown));
}

// Datagrams for the local peer, gathered while they have one size so that they leave as one batch.
class OutgoingBatch {
public:
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t segment_size() const { return segment_size_; }

    // False when `datagram` cannot join: the batch must leave first.
    bool add(std::span<const std::uint8_t> datagram) {
        if (closed_ || datagram.empty() || segments_ == udp_batch_max_segments) return false;
        if (segments_ == 0) {
            segment_size_ = datagram.size();
        } else if (datagram.size() > segment_size_) {
            return false;
        }
        bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
        ++segments_;
        closed_ = datagram.size() < segment_size_;  // a shorter one can only be the last
        return true;
    }
    void clear() {
        bytes_.clear();
        segments_ = 0;
        closed_ = false;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t segment_size_ = 0;
    std::size_t segments_ = 0;
    bool closed_ = false;
};

class TcpRelayAdapter : public std::enable_shared_from_this<TcpRelayAdapter> {
public:
    TcpRelayAdapter(udp::socket bridge, tcp::socket stream, std::optional<udp::endpoint> local_peer)
        : bridge_(std::move(bridge)),
          bridge_io_(bridge_.native_handle()),
          stream_(std::move(stream)),
          local_peer_(local_peer) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        co_await (local_to_relay() || relay_to_local());
        // The lines left out since each kind's last line are told here; no later line of theirs would count
        // them, and an adapter that lives less than a second would never tell any.
        std::vector<log::Field> fields;
        if (auto left_out = up_lines_.left_out() + down_lines_.left_out() + drop_lines_.left_out(); left_out > 0) {
            fields.push_back(log::shown("left_out", left_out));
        }
        log::debug(relay_log_target, "relay adapter forwarding loop exited", std::move(fields));
    }

private:
    asio::awaitable<void> local_to_relay() {
        std::vector<std::uint8_t> buffer(udp_receive_buffer_size);
        std::vector<std::uint8_t> frames;
        while (true) {
            if (co_await wait_readable(bridge_)) co_return;
            frames.clear();
            bool failed = false;
            for (int i = 0; i < batches_per_write; ++i) {
                auto received = bridge_io_.receive(buffer);
                if (!received) {
                    failed = !would_block(received.error());
                    break;
                }
                auto from = received->from.to_endpoint();
                if (from) local_peer_ = from;
                auto take = [&](std::span<const std::uint8_t> datagram) {
                    // Over the relay paths' limit: dropped rather than cut short.
                    if (datagram.size() > relay_datagram_limit) return;
                    debug_throttled(up_lines_, "relay adapter: local -> relay", [&] {
                        return std::vector{log::shown("n", datagram.size()), log::shown("from", address_text(from))};
                    });
                    append_relay_frame(frames, datagram);
                };
                if (received->size == 0) take({});
                for (std::size_t offset = 0; offset < received->size; offset += received->segment_size) {
                    take(std::span(buffer.data() + offset, std::min(received->segment_size, received->size - offset)));
                }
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
        OutgoingBatch batch;
        while (true) {
            auto space = reader.free_space();
            auto [error, size] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (error) co_return;
            reader.commit(size);
            bool healthy = true;
            while (healthy) {
                auto next = reader.next();
                if (std::holds_alternative<RelayFrameReader::NeedMore>(next)) break;
                if (auto* oversized = std::get_if<RelayFrameReader::Oversized>(&next)) {
                    log::warn(relay_log_target, "relay adapter: oversized frame from relay, dropping connection",
                              {log::shown("len", oversized->length)});
                    healthy = false;
                    break;
                }
                auto datagram = std::get<RelayFrameReader::Frame>(next).datagram;
                debug_throttled(down_lines_, "relay adapter: relay -> local", [&] {
                    return std::vector{log::shown("n", datagram.size()), log::shown("peer", peer_text(local_peer_))};
                });
                if (!local_peer_) {
                    debug_throttled(drop_lines_, "relay adapter dropped packet: no local peer known yet",
                                    [] { return std::vector<log::Field>{}; });
                    continue;
                }
                if (batch.add(datagram)) continue;
                if (!co_await flush(batch)) co_return;
                if (!batch.add(datagram) && !co_await send_alone(datagram)) co_return;
            }
            if (!co_await flush(batch) || !healthy) co_return;
        }
    }

    // False when the send failed, which ends the adapter.
    asio::awaitable<bool> flush(OutgoingBatch& batch) {
        if (batch.empty()) co_return true;
        int error =
            co_await send_batch(bridge_, bridge_io_, SocketAddress(*local_peer_), batch.bytes(), batch.segment_size());
        batch.clear();
        co_return error == 0;
    }

    asio::awaitable<bool> send_alone(std::span<const std::uint8_t> datagram) {
        co_return co_await send_batch(bridge_, bridge_io_, SocketAddress(*local_peer_), datagram, datagram.size()) == 0;
    }

    udp::socket bridge_;
    UdpBatchIo bridge_io_;
    tcp::socket stream_;
    // Shared by the two directions; both run on one strand, so they never touch it at the same time.
    std::optional<udp::endpoint> local_peer_;
    // One per kind of line; each is touched by one direction only.
    LogThrottle up_lines_;
    LogThrottle down_lines_;
    LogThrottle drop_lines_;
};

}  // namespace

void start_tcp_relay_adapter(udp::socket bridge, tcp::socket stream, std::optional<udp::endpoint> local_peer) {
    auto strand = asio::make_strand(bridge.get_executor());
    auto task = std::make_shared<TcpRelayAdapter>(std::move(bridge), std::move(stream), local_peer);
    asio::co_spawn(
        strand, [task]() { return task->run(); }, asio::detached);
}

}  // namespace brivel::transport
