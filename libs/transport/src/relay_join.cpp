/*
 * Joins a relay over UDP or TCP and passes the joined socket, along with a loopback UDP bridge
 * socket, to start_udp_relay_bridge or start_tcp_relay_adapter. join_relay opens the bridge first
 * and then dispatches on the endpoint kind. The UDP path resolves the relay and runs a
 * Join/Cookie/Joined handshake under a deadline. The TCP path connects and sends the raw token.
 * The bridge socket's own loopback address is the result; relay_join_task wraps join_relay and
 * only logs a failure.
 */
#include "brivel/transport/relay_join.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brivel/log/log.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "datagram_io.hpp"
#include "log_targets.hpp"
#include "relay_address.hpp"
#include "tcp_relay_adapter.hpp"
#include "udp_relay_bridge.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view no_address_text = "could not resolve to any address";

template <typename T>
using Joined = std::expected<T, TransportError>;

TransportError io_failure(const boost::system::error_code& error) {
    return TransportError::Io{IoError::from(error)};
}

// Used both when the relay never answers the handshake in time and when it has no IPv4 address,
// since only an IPv4 socket is opened.
TransportError udp_relay_silent(std::string_view relay) {
    return TransportError::Endpoint{fmt::format("UDP relay {} did not answer", relay)};
}

TransportError tcp_relay_unreachable(std::string_view relay, std::string_view cause) {
    return TransportError::Endpoint{fmt::format("connecting to relay {}: {}", relay, cause)};
}

struct UdpRelayJoin {
    udp::socket socket;
    std::uint64_t cookie = 0;
};

// Join until `Joined`: a `Cookie` is echoed at once, anything else or silence gets the same `Join` again.
asio::awaitable<std::expected<std::uint64_t, boost::system::error_code>> udp_handshake(udp::socket& relay,
                                                                                       const RelayToken& token,
                                                                                       const RelayTimings& timings) {
    // The cookie starts at 0 and is replaced by each Cookie offered, so every later Join carries
    // the newest one.
    std::uint64_t cookie = 0;
    std::array<std::uint8_t, relay_datagram_limit> buffer;
    asio::steady_timer repeat(co_await asio::this_coro::executor);
    while (true) {
        if (auto error = co_await send_datagram(relay, encode_relay_control(RelayJoin{token, cookie}))) {
            co_return std::unexpected(error);
        }
        repeat.expires_after(timings.udp_join_repeat);
        auto answer = co_await (relay.async_receive(asio::buffer(buffer), use_tuple) || repeat.async_wait(use_tuple));
        // Index 1 means the repeat timer won: the receive is cancelled and the loop sends the Join
        // again. Undecodable datagrams below are ignored the same way.
        if (answer.index() == 1) continue;
        auto [error, size] = std::get<0>(answer);
        if (error) co_return std::unexpected(error);
        auto control = decode_relay_control(std::span(buffer.data(), size));
        if (!control) continue;
        if (auto* offered = std::get_if<RelayCookie>(&*control)) cookie = offered->cookie;
        // Joined ends the handshake with the current cookie, which is still 0 if the relay never
        // sent a Cookie.
        if (std::holds_alternative<RelayJoined>(*control)) co_return cookie;
    }
}

asio::awaitable<Joined<UdpRelayJoin>> join_udp_relay(const std::string& relay, const RelayToken& token,
                                                     const RelayTimings& timings) {
    auto resolved = co_await resolve_relay_address(relay);
    if (!resolved) co_return std::unexpected(TransportError::Io{resolved.error()});
    // Only the first IPv4 address is tried, because the socket below is opened as IPv4.
    auto first_v4 = std::find_if(resolved->addresses.begin(), resolved->addresses.end(),
                                 [](const asio::ip::address& address) { return address.is_v4(); });
    if (first_v4 == resolved->addresses.end()) co_return std::unexpected(udp_relay_silent(relay));

    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
    // Connecting fixes the relay as the socket's only peer, so the handshake's receives only see
    // datagrams from the relay.
    if (!error) socket.connect(udp::endpoint(*first_v4, resolved->port), error);
    if (!error) socket.non_blocking(true, error);
    if (error) co_return std::unexpected(io_failure(error));

    asio::steady_timer limit(co_await asio::this_coro::executor, timings.udp_handshake_limit);
    // The whole handshake, repeats included, is bounded by udp_handshake_limit. When that timer
    // wins, the handshake coroutine is cancelled and the relay is reported silent.
    auto outcome = co_await (udp_handshake(socket, token, timings) || limit.async_wait(use_tuple));
    if (outcome.index() == 1) co_return std::unexpected(udp_relay_silent(relay));
    auto cookie = std::get<0>(outcome);
    if (!cookie) co_return std::unexpected(io_failure(cookie.error()));
    co_return UdpRelayJoin{std::move(socket), *cookie};
}

asio::awaitable<Joined<tcp::socket>> join_tcp_relay(const std::string& relay, const RelayToken& token) {
    auto resolved = co_await resolve_relay_address(relay);
    if (!resolved) co_return std::unexpected(tcp_relay_unreachable(relay, resolved.error().display()));
    // Resolution can succeed with no addresses; that case is reported with its own cause rather
    // than as an I/O error.
    if (resolved->addresses.empty()) co_return std::unexpected(tcp_relay_unreachable(relay, no_address_text));

    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code last_error;
    // Addresses are tried in resolver order. A failed connect moves on and keeps its error, so
    // when every address fails, the last error is reported.
    for (const auto& address : resolved->addresses) {
        tcp::socket stream(executor);
        auto [error] = co_await stream.async_connect(tcp::endpoint(address, resolved->port), use_tuple);
        if (error) {
            last_error = error;
            continue;
        }
        boost::system::error_code ignored;
        // Disabling Nagle's algorithm is best effort; a failure to set the option does not stop
        // the join.
        stream.set_option(tcp::no_delay(true), ignored);
        // The token goes out as raw bytes right after connecting. A write failure ends the join at
        // once, without trying the remaining addresses.
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(token), use_tuple);
        if (write_error) {
            co_return std::unexpected(
                TransportError::Endpoint{fmt::format("sending relay token: {}", IoError::from(write_error).display())});
        }
        co_return std::move(stream);
    }
    co_return std::unexpected(tcp_relay_unreachable(relay, IoError::from(last_error).display()));
}

}  // namespace

asio::awaitable<std::expected<udp::endpoint, TransportError>> join_relay(RelayEndpoint relay, RelayToken token,
                                                                         std::optional<udp::endpoint> local_peer,
                                                                         RelayTimings timings) {
    udp::socket bridge(co_await asio::this_coro::executor);
    udp::endpoint bridge_address;
    boost::system::error_code error;
    bridge.open(udp::v4(), error);
    // The bridge listens on loopback at a port picked by the system, and that address is what
    // join_relay returns.
    if (!error) bridge.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) bridge_address = bridge.local_endpoint(error);
    if (!error) bridge.non_blocking(true, error);
    if (error) co_return std::unexpected(io_failure(error));

    if (relay.kind == RelayEndpoint::Kind::Udp) {
        auto joined = co_await join_udp_relay(relay.address, token, timings);
        if (!joined) co_return std::unexpected(std::move(joined.error()));
        start_udp_relay_bridge(std::move(bridge), std::move(joined->socket), token, joined->cookie, local_peer,
                               timings);
    } else {
        auto stream = co_await join_tcp_relay(relay.address, token);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        start_tcp_relay_adapter(std::move(bridge), std::move(*stream), local_peer);
    }
    // Once the bridge or adapter has taken both sockets, the caller only deals with this loopback
    // address.
    co_return bridge_address;
}

asio::awaitable<void> relay_join_task(RelayEndpoint relay, RelayToken token, std::optional<udp::endpoint> local_peer,
                                      RelayTimings timings) {
    // Failures go only to the log, with the relay (shown through RelayEndpoint::debug) and the
    // error as fields.
    auto joined = co_await join_relay(relay, token, local_peer, timings);
    if (!joined) {
        log::warn(relay_log_target, "could not join the relay",
                  {log::shown("relay", relay.debug()), log::shown("error", joined.error())});
    }
}

}  // namespace brivel::transport
