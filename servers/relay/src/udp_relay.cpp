/*
 * Relays UDP datagrams over one socket between the two client addresses that joined with the same
 * token. receive_loop waits for the socket to be readable, then drains up to a fixed number of
 * batches through UdpBatchIo. handle splits each batch into datagrams, sends joins to on_join and
 * passes plain data to forward. A join with an accepted token first gets back a cookie for the
 * sender's address and counts only when repeated with that cookie. Joined clients are recorded in
 * three maps (pairings by token, token_of by address, clients_from by source) that on_join and
 * leave keep in step, and sweep_loop drops clients silent past client_idle.
 */
#include "brivel/relay_server/udp_relay.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/log/log_throttle.hpp"
#include "brivel/relay_server/relay_cookie.hpp"
#include "brivel/server_shared/source_address.hpp"
#include "brivel/transport/relay_batch.hpp"
#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "brivel/transport/socket_address.hpp"
#include "brivel/transport/udp_batch_io.hpp"
#include "token_hash.hpp"

namespace brivel::relay_server {

namespace asio = boost::asio;
using asio::ip::udp;
using transport::RelayToken;
using Clock = std::chrono::steady_clock;
using log::LogThrottle;

namespace {

constexpr std::string_view udp_log_target = "brivel_relay::udp";
// Large enough to see that a datagram is over the relay's limit.
// Batches taken from the socket before the relay lets its other work run.
constexpr int batches_per_wakeup = 16;

struct Member {
    udp::endpoint address;
    // Refreshed by repeated joins and by forwarded datagrams, and compared against client_idle by
    // the sweep.
    Clock::time_point last_seen;
};

// The clients joined with one token: one waiting for its partner, or a pair.
struct Pairing {
    // Holds at most two members, because `on_join` refuses a third.
    std::vector<Member> members;

    Member* find(const udp::endpoint& address) {
        for (auto& member : members) {
            if (member.address == address) return &member;
        }
        return nullptr;
    }
    // Returns the first member whose address differs, or null while a client waits alone.
    const Member* partner_of(const udp::endpoint& address) const {
        for (const auto& member : members) {
            if (member.address != address) return &member;
        }
        return nullptr;
    }
};

}  // namespace

struct UdpRelay::State : std::enable_shared_from_this<UdpRelay::State> {
    State(asio::any_io_executor executor, UdpRelayLimits relay_limits, RelayTokenPolicy token_policy)
        : strand(asio::make_strand(executor)),
          socket(strand),
          sweep_timer(strand),
          limits(relay_limits),
          tokens(std::move(token_policy)) {}

    asio::strand<asio::any_io_executor> strand;
    udp::socket socket;
    asio::steady_timer sweep_timer;
    udp::endpoint bound_address;
    UdpRelayLimits limits;
    RelayTokenPolicy tokens;
    // Cookies are derived per address, so a client must receive one at its own address before its
    // join is accepted.
    RelayCookieJar cookies;
    // Receives datagrams in coalesced batches and sends them on the same way.
    std::optional<transport::UdpBatchIo> batch_io;
    bool stopped = false;

    std::unordered_map<RelayToken, Pairing, TokenHash> pairings;
    // Every address in this map is among the members of its token's pairing. The whole relay
    // relies on this.
    std::unordered_map<udp::endpoint, RelayToken> token_of;
    // Joined clients per source address (`server_shared::source_of`).
    std::unordered_map<std::string, std::size_t> clients_from;

    // Every line a client can cause is held to a few a second: a flood of joins must not fill the disk.
    LogThrottle unjoined_log, oversized_log, unexpected_log, third_log, full_log, token_log, address_full_log,
        moved_log, waiting_log, paired_log, forgotten_log;

    asio::awaitable<void> receive_loop() {
        auto self = shared_from_this();
        // One buffer is reused for every batch. `handle` finishes with its contents before the
        // next receive overwrites them.
        std::vector<std::uint8_t> buffer(transport::udp_receive_buffer_size);
        while (!stopped) {
            // Waits only for readability. The reads themselves go through `batch_io` on the
            // non-blocking socket.
            auto [error] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (stopped || error == asio::error::operation_aborted) break;
            for (int i = 0; i < batches_per_wakeup && !stopped; ++i) {
                auto received = batch_io->receive(buffer);
                if (!received) {
                    // The socket is drained, so the loop goes back to waiting.
                    if (received.error() == EAGAIN || received.error() == EWOULDBLOCK) break;
                    continue;  // an error queued by an earlier send says nothing about this socket
                }
                auto from = received->from.to_endpoint();
                // A sender address that cannot become an endpoint is skipped.
                if (!from) continue;
                handle(std::span<const std::uint8_t>(buffer.data(), received->size), received->segment_size, *from,
                       Clock::now());
            }
        }
    }

    asio::awaitable<void> sweep_loop() {
        auto self = shared_from_this();
        while (!stopped) {
            sweep_timer.expires_after(limits.sweep_interval);
            auto [error] = co_await sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Cancelled by `shut_down`, which ends the loop.
            if (stopped || error) break;
            forget_idle(Clock::now());
        }
    }

    // Datagrams that arrived together from one client, `segment_size` bytes each (the last possibly shorter).
    void handle(std::span<const std::uint8_t> batch, std::size_t segment_size, const udp::endpoint& from,
                Clock::time_point now) {
        auto split = transport::split_relay_batch(batch, segment_size);
        // Oversized datagrams are left out of `pieces` and only counted, so one log line covers
        // the whole batch.
        if (split.oversized > 0) {
            if (auto left_out = oversized_log.admit(now)) {
                log::warn(udp_log_target, "oversized datagram dropped",
                          {log::shown("from", fmt::streamed(from)), log::shown("len", split.longest_oversized),
                           log::shown("limit", transport::relay_datagram_limit), log::shown("left_out", *left_out)});
            }
        }
        for (const auto& piece : split.pieces) {
            if (!piece.control) {
                forward(piece.bytes, segment_size, from, now);
            } else if (auto* join = std::get_if<transport::RelayJoin>(&*piece.control)) {
                on_join(*join, from, now);
            } else if (auto left_out = unexpected_log.admit(now)) {
                log::warn(udp_log_target, "control datagram meant for clients ignored",
                          {log::shown("from", fmt::streamed(from)), log::shown("len", piece.bytes.size()),
                           log::shown("left_out", *left_out)});
            }
        }
    }

    void on_join(const transport::RelayJoin& join, const udp::endpoint& from, Clock::time_point now) {
        auto known = token_of.find(from);
        // True for a repeat join of the same token from the same address, which acts as a
        // keepalive and reconfirmation.
        const bool joined_with_it = known != token_of.end() && known->second == join.token;
        // The token is checked before the relay answers at all: a refused one gets not even a cookie. Its
        // expiry counts only for a client that has not joined with it, so a pair in use outlives its token.
        if (!joined_with_it && !token_accepted(join.token, from, now)) return;
        auto cookie = cookies.cookie_for(from);
        // A first join carries no valid cookie, so it is answered with the cookie and nothing is
        // recorded. The client must repeat the join with that cookie.
        if (join.cookie != cookie) {
            send(transport::encode_relay_control(transport::RelayCookie{cookie}), from);
            return;
        }
        if (joined_with_it) {
            // The invariant between `token_of` and `pairings` guarantees that this member exists.
            pairings[join.token].find(from)->last_seen = now;
            send(transport::encode_relay_control(transport::RelayJoined{}), from);
            return;
        }
        if (known != token_of.end()) {
            if (auto left_out = moved_log.admit(now)) {
                log::info(udp_log_target, "client joined another token; it leaves its first one",
                          {log::shown("from", fmt::streamed(from)), log::shown("left_out", *left_out)});
            }
            // Leaving the old token happens before the limit checks, so the client has left it
            // even if this join is then refused.
            leave(from);
        }
        auto existing = pairings.find(join.token);
        // max_tokens limits only new tokens. Joining a token that already exists is not counted
        // against it.
        if (existing == pairings.end() && pairings.size() >= limits.max_tokens) {
            if (auto left_out = full_log.admit(now)) {
                log::warn(udp_log_target, "relay full; join refused",
                          {log::shown("from", fmt::streamed(from)), log::shown("max_tokens", limits.max_tokens),
                           log::shown("left_out", *left_out)});
            }
            return;
        }
        if (existing != pairings.end() && existing->second.members.size() >= 2) {
            if (auto left_out = third_log.admit(now)) {
                log::warn(udp_log_target, "third client for a token refused",
                          {log::shown("from", fmt::streamed(from)), log::shown("left_out", *left_out)});
            }
            return;
        }
        auto& from_source = clients_from[server_shared::source_of(from.address())];
        if (from_source >= limits.max_clients_per_address) {
            if (auto left_out = address_full_log.admit(now)) {
                log::warn(udp_log_target, "too many clients from one address; join refused",
                          {log::shown("from", fmt::streamed(from)),
                           log::shown("max_clients_per_address", limits.max_clients_per_address),
                           log::shown("left_out", *left_out)});
            }
            return;
        }
        ++from_source;
        // `operator[]` creates the pairing for a token seen for the first time.
        auto& pairing = existing != pairings.end() ? existing->second : pairings[join.token];
        pairing.members.push_back(Member{from, now});
        token_of[from] = join.token;
        const bool complete = pairing.members.size() == 2;
        if (auto left_out = (complete ? paired_log : waiting_log).admit(now)) {
            log::info(udp_log_target,
                      complete ? "client joined; pair complete" : "client joined; waiting for its partner",
                      {log::shown("from", fmt::streamed(from)), log::shown("left_out", *left_out)});
        }
        // Confirms the join to the client in both cases: waiting alone or completing a pair.
        send(transport::encode_relay_control(transport::RelayJoined{}), from);
    }

    bool token_accepted(const RelayToken& token, const udp::endpoint& from, Clock::time_point now) {
        auto check = tokens.check(token);
        if (check == server_shared::RelayTokenCheck::Valid) return true;
        if (auto left_out = token_log.admit(now)) {
            log::warn(udp_log_target, "join with a token this relay does not accept ignored",
                      {log::shown("from", fmt::streamed(from)), log::shown("reason", refusal_reason(check)),
                       log::shown("left_out", *left_out)});
        }
        return false;
    }

    void forward(std::span<const std::uint8_t> datagrams, std::size_t segment_size, const udp::endpoint& from,
                 Clock::time_point now) {
        auto known = token_of.find(from);
        if (known == token_of.end()) {
            if (auto left_out = unjoined_log.admit(now)) {
                log::warn(
                    udp_log_target, "datagram from a client that has not joined dropped",
                    {log::shown("from", fmt::streamed(from)),
                     log::shown("len", std::min(segment_size, datagrams.size())), log::shown("left_out", *left_out)});
            }
            return;
        }
        // Exists by the invariant between `token_of` and `pairings`.
        auto& pairing = pairings[known->second];
        pairing.find(from)->last_seen = now;
        const auto* partner = pairing.partner_of(from);
        // A client still waiting alone has its data dropped, though its `last_seen` was still
        // refreshed above.
        if (!partner) return;
        // Never waits: datagrams the socket cannot take at once are lost, as they could be on the way.
        if (datagrams.empty()) {
            // An empty datagram goes out on its own through `send_to`.
            send(datagrams, partner->address);
        } else {
            (void)batch_io->send(transport::SocketAddress(partner->address), datagrams, segment_size);
        }
    }

    void send(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
        boost::system::error_code error;
        // Errors are ignored, so a failed reply is simply lost.
        socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, error);
    }

    void leave(const udp::endpoint& address) {
        auto known = token_of.find(address);
        if (known == token_of.end()) return;
        auto pairing = pairings.find(known->second);
        // After this the partner, if any, is left waiting alone. The pairing is erased only once
        // no member remains.
        std::erase_if(pairing->second.members, [&](const Member& member) { return member.address == address; });
        if (pairing->second.members.empty()) pairings.erase(pairing);
        token_of.erase(known);
        auto source = clients_from.find(server_shared::source_of(address.address()));
        if (source != clients_from.end() && --source->second == 0) clients_from.erase(source);
    }

    void forget_idle(Clock::time_point now) {
        std::vector<udp::endpoint> idle;
        // Idle addresses are gathered first because `leave` erases from `token_of`, which would
        // break this iteration.
        for (const auto& [address, token] : token_of) {
            const auto* member = pairings[token].find(address);
            // For example, with client_idle at 30 s, a member last seen 31 s ago is forgotten, and
            // one seen exactly 30 s ago is kept.
            if (now - member->last_seen > limits.client_idle) idle.push_back(address);
        }
        for (const auto& address : idle) {
            if (auto left_out = forgotten_log.admit(now)) {
                log::info(udp_log_target, "idle client forgotten",
                          {log::shown("from", fmt::streamed(address)), log::shown("left_out", *left_out)});
            }
            leave(address);
        }
    }

    void shut_down() {
        stopped = true;
        boost::system::error_code ignored;
        // Closing the socket aborts the readability wait in `receive_loop`, and cancelling the
        // timer ends `sweep_loop`.
        socket.close(ignored);
        sweep_timer.cancel();
        pairings.clear();
        token_of.clear();
        clients_from.clear();
    }
};

// Opens and binds the socket, makes it non-blocking so batch reads on its handle return EAGAIN
// instead of blocking, and wraps the handle in `UdpBatchIo`. The first error's message is
// returned.
std::expected<std::shared_ptr<UdpRelay>, std::string> UdpRelay::bind(asio::any_io_executor executor,
                                                                     udp::endpoint address, UdpRelayLimits limits,
                                                                     RelayTokenPolicy tokens) {
    auto state = std::make_shared<State>(std::move(executor), limits, std::move(tokens));
    boost::system::error_code error;
    state->socket.open(address.protocol(), error);
    if (!error) state->socket.bind(address, error);
    if (!error) state->socket.non_blocking(true, error);
    if (!error) state->batch_io.emplace(state->socket.native_handle());
    if (!error) state->bound_address = state->socket.local_endpoint(error);
    if (error) return std::unexpected(error.message());
    return std::shared_ptr<UdpRelay>(new UdpRelay(std::move(state)));
}

UdpRelay::UdpRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

UdpRelay::~UdpRelay() {
    stop();
}

udp::endpoint UdpRelay::local_address() const {
    return state_->bound_address;
}

void UdpRelay::start() {
    // The two loops share the strand, so joins, forwarding and sweeps never run at the same time.
    asio::co_spawn(state_->strand, state_->receive_loop(), asio::detached);
    asio::co_spawn(state_->strand, state_->sweep_loop(), asio::detached);
}

void UdpRelay::stop() {
    // Runs inline if the caller is already on the strand, and is queued otherwise. The lambda's
    // copy of the pointer keeps the state alive until it runs.
    asio::dispatch(state_->strand, [state = state_] { state->shut_down(); });
}

}  // namespace brivel::relay_server
