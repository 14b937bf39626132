/*
 * Gathers the addresses a peer may reach this machine at: one UDP socket is bound on all IPv4
 * interfaces at a port the system picks, the LAN address is offered with that port, and the
 * configured STUN servers are asked through the same socket for the public mapping. The socket is
 * then handed to make_endpoint, so the QUIC endpoint listens on the very port the candidates name
 * and the mapping the STUN servers saw stays in use.
 */
#include "brivel/transport/candidates.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/transport/abandonable_resolve.hpp"
#include "brivel/transport/socket_address.hpp"
#include "brivel/transport/stun.hpp"
#include "log_targets.hpp"

namespace brivel::transport {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view stun_unresolved_message = "STUN server name did not resolve";
constexpr std::string_view stun_silent_message = "no STUN server answered; offering the LAN address only";
constexpr std::string_view offering_message = "offering direct-connection addresses";

// The probe's target: any public address will do, nothing is sent to it.
const ip::udp::endpoint probe_target{ip::make_address_v4("8.8.8.8"), 80};

std::string list_text(const std::vector<ip::udp::endpoint>& addresses) {
    std::string text = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("{}", fmt::streamed(addresses[i]));
    }
    return text + "]";
}

// "host:port" split at its last colon; "[v6]:port" loses its brackets.
std::pair<std::string, std::string> host_and_port(const std::string& entry) {
    // Splitting at the last colon turns "[::1]:3478" into "::1" and "3478"; an entry without a
    // colon gets an empty port.
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos) return {entry, {}};
    std::string host = entry.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, entry.substr(colon + 1)};
}

// Sends one Binding Request to each server in order; a name that does not resolve is logged and passed over,
// a server without an IPv4 address is passed over silently.
asio::awaitable<void> ask_servers(ip::udp::socket& socket, const std::vector<std::string>& servers,
                                  const StunTransactionId& transaction) {
    const auto request = stun_binding_request(transaction);
    for (const auto& server : servers) {
        auto [host, port] = host_and_port(server);
        // The default error sends an entry without a port down the same warning path as a name
        // that did not resolve.
        std::expected<std::vector<ip::udp::endpoint>, std::string> found = std::unexpected(std::string("no port"));
        if (!port.empty()) {
            found = co_await resolve_abandonable(std::move(host), std::move(port));
        }
        if (!found) {
            log::warn(nat_log_target, stun_unresolved_message, {log::text("server", server)});
            continue;
        }
        auto first_v4 = std::find_if(found->begin(), found->end(),
                                     [](const ip::udp::endpoint& entry) { return entry.address().is_v4(); });
        // The socket is assigned as IPv4, so only an IPv4 destination can be used.
        if (first_v4 == found->end()) continue;
        // Send errors are ignored, so one unreachable server does not stop the rest.
        boost::system::error_code ignored;
        co_await socket.async_send_to(asio::buffer(request), *first_v4,
                                      asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// The first answer that passes every check, from whichever sender; receive errors are passed over.
asio::awaitable<ip::udp::endpoint> first_answer(ip::udp::socket& socket, const StunTransactionId& transaction) {
    std::array<std::uint8_t, stun_answer_buffer_size> buffer{};
    for (;;) {
        ip::udp::endpoint sender;
        boost::system::error_code error;
        auto receiving =
            socket.async_receive_from(asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
        const std::size_t size = co_await std::move(receiving);
        // When the timer wins in public_address, this branch is cancelled; the abort is rethrown
        // because redirect_error would otherwise keep the loop receiving.
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error) continue;
        // Answers that fail the checks, such as ones carrying another transaction id, are dropped
        // and the wait goes on.
        if (auto address = parse_stun_answer(std::span(buffer.data(), size), transaction)) co_return *address;
    }
}

asio::awaitable<ip::udp::endpoint> ask_and_listen(ip::udp::socket& socket, const std::vector<std::string>& servers,
                                                  const StunTransactionId& transaction) {
    co_await ask_servers(socket, servers, transaction);
    co_return co_await first_answer(socket, transaction);
}

// The public address that the first valid answer reports, within `stun_limit`.
asio::awaitable<std::optional<ip::udp::endpoint>> public_address(ip::udp::socket& socket,
                                                                 const std::vector<std::string>& servers,
                                                                 std::chrono::milliseconds stun_limit) {
    // A fresh id per gathering keeps late answers to earlier requests from matching.
    const StunTransactionId transaction = new_stun_transaction_id();
    asio::steady_timer limit(co_await asio::this_coro::executor, stun_limit);
    // The limit covers name resolution, sending and listening together; whichever side finishes
    // first cancels the other.
    auto outcome = co_await (ask_and_listen(socket, servers, transaction) || limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    log::warn(nat_log_target, stun_silent_message);
    co_return std::nullopt;
}

}  // namespace

// Connecting a UDP socket sends nothing but makes the system pick a route and source address,
// which the socket's local address then shows; any failure yields loopback.
ip::address local_network_address() {
    const ip::address fallback = ip::address_v4::loopback();
    UdpSocketHandle probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.is_open()) return fallback;
    const SocketAddress any(ip::udp::endpoint(ip::address_v4::any(), 0));
    const SocketAddress target(probe_target);
    if (::bind(probe.get(), any.get(), any.size()) != 0) return fallback;
    if (::connect(probe.get(), target.get(), target.size()) != 0) return fallback;
    auto local = probe.local_address();
    if (!local) return fallback;
    const ip::address found = local->address();
    // An unspecified or loopback result means no outward route was found.
    if (found.is_unspecified() || found.is_loopback()) return fallback;
    return found;
}

asio::awaitable<std::expected<GatheredCandidates, TransportError>> gather_candidates(
    std::vector<std::string> servers, std::chrono::milliseconds stun_limit) {
    auto executor = co_await asio::this_coro::executor;
    auto bound = UdpSocketHandle::bind(ip::udp::endpoint(ip::address_v4::any(), 0));
    if (!bound) co_return std::unexpected(TransportError::Io{std::move(bound.error())});
    auto local = bound->local_address();
    if (!local) co_return std::unexpected(TransportError::Io{std::move(local.error())});

    ip::udp::socket socket(executor);
    boost::system::error_code error;
    // The descriptor moves to the asio socket for asynchronous I/O; release follows only after the
    // assign succeeded, so on failure the handle still closes it.
    socket.assign(ip::udp::v4(), bound->get(), error);
    if (error) co_return std::unexpected(TransportError::Io{IoError::from(error)});
    bound->release();

    GatheredCandidates gathered;
    // The LAN address is paired with the bound socket's port.
    gathered.candidates.emplace_back(local_network_address(), local->port());
    // With no servers, STUN is skipped and no warning is logged.
    if (!servers.empty()) {
        auto stun = co_await public_address(socket, servers, stun_limit);
        // A public address equal to the LAN candidate, as with no NAT in between, is not offered
        // twice.
        if (stun && *stun != gathered.candidates.front()) gathered.candidates.push_back(*stun);
    }
    log::info(nat_log_target, offering_message, {log::shown("candidates", list_text(gathered.candidates))});

    // The asio socket gives up the descriptor without closing it, so the endpoint built below can
    // take it over.
    const int descriptor = socket.release(error);
    if (error) co_return std::unexpected(TransportError::Io{IoError::from(error)});
    auto made = make_endpoint(executor, UdpSocketHandle(descriptor));
    if (!made) co_return std::unexpected(std::move(made.error()));
    gathered.endpoint = std::move(made->endpoint);
    gathered.certificate_der = std::move(made->certificate_der);
    co_return gathered;
}

}  // namespace brivel::transport
