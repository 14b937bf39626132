/*
 * Relays TCP byte streams between the two clients that present the same token, with all work
 * running on one strand. accept_loop admits each connection under a total and a per-source limit.
 * serve reads the fixed-size token under a timeout and checks it against the policy. The first
 * client for a token then opens a Slot, and a second one fills it as the partner. The first
 * client's coroutine, wait_and_relay, runs the whole pair: it keeps frames sent while waiting,
 * writes them to the partner, then pumps frames both ways until one side leaves or the pair goes
 * idle.
 */
#include "brivel/relay_server/tcp_relay.hpp"

#include <chrono>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/log/log_throttle.hpp"
#include "brivel/server_shared/source_address.hpp"
#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "token_hash.hpp"

namespace brivel::relay_server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using transport::RelayToken;
using Clock = std::chrono::steady_clock;
using log::LogThrottle;

namespace {

constexpr std::string_view tcp_log_target = "brivel_relay::tcp";
// Awaited operations return their error code in a tuple instead of throwing, so every coroutine
// here branches on errors itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection's reader, made when it first has frames to read: its buffer is most of what a connection
// costs, and a connection that never gets that far (no token, a refused one, a silent wait) needs none.
transport::RelayFrameReader& reader_of(std::optional<transport::RelayFrameReader>& reader) {
    // Made once and then reused, so bytes committed by one read stay buffered for the next read
    // until they form whole frames.
    if (!reader) reader.emplace();
    return *reader;
}

// The caller reads into this tail and must commit the byte count before asking again, or the bytes
// are never seen by `next()`.
asio::mutable_buffer free_space_of(std::optional<transport::RelayFrameReader>& reader) {
    auto space = reader_of(reader).free_space();
    return asio::buffer(space.data(), space.size());
}

}  // namespace

// Each coroutine keeps a `self` copy, so this state stays alive while any of them is suspended,
// even after the TcpRelay is gone.
struct TcpRelay::State : std::enable_shared_from_this<TcpRelay::State> {
    using Strand = asio::strand<asio::any_io_executor>;

    // One client connection.
    struct Client {
        // Registration happens here, so every live Client counts toward the limits that `admit`
        // checks. If `remote_endpoint` fails, `address` stays default-constructed.
        Client(const std::shared_ptr<State>& relay_state, tcp::socket client_socket)
            : state(relay_state), socket(std::move(client_socket)) {
            boost::system::error_code ignored;
            address = socket.remote_endpoint(ignored);
            source = server_shared::source_of(address.address());
            relay_state->clients.insert(this);
            ++relay_state->connections_from[source];
        }
        // Undoes the registration only while the state still exists, and drops a source's entry
        // when its count reaches zero so the map does not grow.
        ~Client() {
            if (auto relay_state = state.lock()) {
                relay_state->clients.erase(this);
                auto count = relay_state->connections_from.find(source);
                if (count != relay_state->connections_from.end() && --count->second == 0) {
                    relay_state->connections_from.erase(count);
                }
            }
        }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // Closing ends pending operations on the socket with operation_aborted. `shut_down` and
        // the end of a pair rely on this.
        void close() {
            boost::system::error_code ignored;
            socket.close(ignored);
        }

        // Weak: a slot of the state may hold this client.
        std::weak_ptr<State> state;
        tcp::socket socket;
        tcp::endpoint address;
        std::string source;  // `server_shared::source_of` the address
        std::optional<transport::RelayFrameReader> reader;
        std::vector<std::uint8_t> held;  // frames sent while waiting for the partner
    };

    // The connections of one token: the first waits until the second arrives, then runs the pair.
    struct Slot {
        explicit Slot(const Strand& strand) : wakeup(strand) {}
        // Set by `serve` when the second client arrives. Holding it here keeps that client alive
        // after its own coroutine returns.
        std::shared_ptr<Client> partner;
        // The first client's coroutine waits on this. It fires after pairing_timeout, or is
        // cancelled by `serve` when the partner arrives or by `shut_down`.
        asio::steady_timer wakeup;
    };

    State(asio::any_io_executor executor, TcpRelayLimits relay_limits, RelayTokenPolicy token_policy)
        : strand(asio::make_strand(executor)),
          acceptor(strand),
          limits(relay_limits),
          tokens(std::move(token_policy)) {}

    // Every member is used only from this strand, so nothing here needs a lock.
    Strand strand;
    tcp::acceptor acceptor;
    // Filled by `bind` from the socket, so binding to port 0 reports the port actually chosen.
    tcp::endpoint bound_address;
    TcpRelayLimits limits;
    RelayTokenPolicy tokens;
    // Set by `shut_down`. Loops and `serve` test it after suspensions so they stop instead of
    // starting new work.
    bool stopped = false;
    // Pointers only, not owners. Its size is the total count of open connections, including those
    // still sending their token.
    std::unordered_set<Client*> clients;
    // Open connections per source address (`server_shared::source_of`).
    std::unordered_map<std::string, std::size_t> connections_from;
    // Every line a connection can cause is held to a few a second: a flood of connections must not fill
    // the disk.
    LogThrottle accept_error_log, full_log, address_full_log, no_token_log, left_early_log, token_log, waiting_log,
        paired_log, third_log, lonely_log, pair_closed_log, left_waiting_log, left_pair_log, oversized_log, idle_log;

    // Logs through `throttle` when it admits a line now, adding the count of lines it left out.
    static void log_throttled(LogThrottle& throttle, log::Level level, std::string_view message,
                              std::vector<log::Field> fields) {
        // Empty means this line is dropped. Otherwise it holds how many lines were dropped since
        // the last one admitted.
        auto left_out = throttle.admit();
        if (!left_out) return;
        fields.push_back(log::shown("left_out", *left_out));
        log::emit(level, tcp_log_target, message, std::move(fields));
    }
    // One entry per token that is waiting for a partner or currently paired.
    std::unordered_map<RelayToken, std::shared_ptr<Slot>, TokenHash> slots;

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!stopped) {
            auto [error, socket] = co_await acceptor.async_accept(strand, use_tuple);
            // Closing the acceptor in `shut_down` ends the pending accept with operation_aborted,
            // which ends the loop.
            if (stopped || error == asio::error::operation_aborted) break;
            if (error) {
                log_throttled(accept_error_log, log::Level::Warn, "accepting a connection failed",
                              {log::shown("error", error.message())});
                // Out of descriptors and the like: a short pause instead of spinning on the same error.
                asio::steady_timer pause(strand, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            boost::system::error_code gone;
            auto from = socket.remote_endpoint(gone);
            // A refused or already-reset socket is destroyed at the end of the iteration, which
            // closes it. For example, with max_connections at 100 and 100 clients registered, the
            // next connection is closed here.
            if (gone || !admit(from)) continue;
            // The Client constructor registers the connection before `serve` runs, so later
            // accepts already count it.
            asio::co_spawn(strand, serve(std::make_shared<Client>(self, std::move(socket))), asio::detached);
        }
    }

    // Whether the relay has room for a new connection, in all and from its source address.
    bool admit(const tcp::endpoint& from) {
        if (clients.size() >= limits.max_connections) {
            log_throttled(
                full_log, log::Level::Warn, "too many connections; new connection closed",
                {log::shown("from", fmt::streamed(from)), log::shown("max_connections", limits.max_connections)});
            return false;
        }
        // `source_of` gives the counting key. A missing key means no open connections from that
        // source.
        auto count = connections_from.find(server_shared::source_of(from.address()));
        if (count != connections_from.end() && count->second >= limits.max_connections_per_address) {
            log_throttled(address_full_log, log::Level::Warn,
                          "too many connections from one address; new connection closed",
                          {log::shown("from", fmt::streamed(from)),
                           log::shown("max_connections_per_address", limits.max_connections_per_address)});
            return false;
        }
        return true;
    }

    asio::awaitable<void> serve(std::shared_ptr<Client> client) {
        auto self = shared_from_this();
        boost::system::error_code ignored;
        // Turns off Nagle's algorithm so that small frames are forwarded at once instead of being
        // delayed for coalescing. A failure is ignored.
        client->socket.set_option(tcp::no_delay(true), ignored);
        auto token = co_await read_token(*client);
        // On return the Client is destroyed and its socket closed. The `stopped` check covers a
        // shutdown that happened during the token read.
        if (!token || stopped) co_return;
        // Checked at joining only: a pair in use outlives its token.
        if (auto check = tokens.check(*token); check != server_shared::RelayTokenCheck::Valid) {
            log_throttled(
                token_log, log::Level::Warn, "token this relay does not accept; connection closed",
                {log::shown("from", fmt::streamed(client->address)), log::shown("reason", refusal_reason(check))});
            co_return;
        }

        auto existing = slots.find(*token);
        if (existing == slots.end()) {
            // The first client for a token creates the slot and then runs the whole pair from this
            // coroutine.
            auto slot = std::make_shared<Slot>(strand);
            slots.emplace(*token, slot);
            log_throttled(waiting_log, log::Level::Info, "client joined; waiting for its partner",
                          {log::shown("from", fmt::streamed(client->address))});
            co_await wait_and_relay(*token, slot, client);
            co_return;
        }
        // A slot that already has a partner is full, so this connection is simply dropped by
        // returning.
        if (existing->second->partner) {
            log_throttled(third_log, log::Level::Warn, "third client for a token refused",
                          {log::shown("from", fmt::streamed(client->address))});
            co_return;
        }
        log_throttled(paired_log, log::Level::Info, "client joined; pair complete",
                      {log::shown("from", fmt::streamed(client->address))});
        existing->second->partner = std::move(client);
        // This ends the timer branch in `wait_and_relay`, and the `||` there then cancels
        // `hold_frames`. This coroutine returns while the slot keeps the client.
        existing->second->wakeup.cancel();
    }

    asio::awaitable<std::optional<RelayToken>> read_token(Client& client) {
        RelayToken token{};
        asio::steady_timer timer(strand, limits.token_timeout);
        auto result =
            co_await (asio::async_read(client.socket, asio::buffer(token), use_tuple) || timer.async_wait(use_tuple));
        if (result.index() == 1) {
            log_throttled(no_token_log, log::Level::Warn, "client sent no token in time; connection closed",
                          {log::shown("from", fmt::streamed(client.address))});
            co_return std::nullopt;
        }
        // `async_read` completes only once the whole token is filled or an error occurs, so no
        // error means all of its bytes arrived.
        auto [error, size] = std::get<0>(result);
        if (error) {
            log_throttled(left_early_log, log::Level::Info, "client left before sending its token",
                          {log::shown("from", fmt::streamed(client.address)), log::shown("error", error.message())});
            co_return std::nullopt;
        }
        co_return token;
    }

    asio::awaitable<void> wait_and_relay(RelayToken token, std::shared_ptr<Slot> slot, std::shared_ptr<Client> first) {
        slot->wakeup.expires_after(limits.pairing_timeout);
        // Index 0 means hold_frames ended: the client left or sent an oversized frame. Index 1
        // means the timer fired or was cancelled by the partner's arrival or by shutdown.
        auto result = co_await (hold_frames(*first) || slot->wakeup.async_wait(use_tuple));
        // A local copy, so the partner stays alive even after `forget` drops the slot.
        auto partner = slot->partner;
        // No partner: the wait timed out, the client left, or `shut_down` cleared the slots. The
        // `stopped` test keeps shutdown out of the log.
        if (!partner) {
            if (result.index() == 1 && !stopped) {
                log_throttled(lonely_log, log::Level::Info, "no partner arrived in time; connection closed",
                              {log::shown("from", fmt::streamed(first->address))});
            }
            forget(token, slot);
            co_return;
        }
        if (result.index() == 0) {
            // The waiting client failed just as its partner arrived.
            log_throttled(pair_closed_log, log::Level::Info, "pair closed",
                          {log::shown("from", fmt::streamed(partner->address))});
            forget(token, slot);
            co_return;
        }
        // Returns when either side leaves, sends an oversized frame, fails a write, or the pair
        // goes idle.
        co_await relay_pair(*first, *partner);
        // Both are closed now rather than when their last owner goes away, so the peers see the
        // end at once.
        first->close();
        partner->close();
        forget(token, slot);
    }

    // Erases only when the map still holds this very slot, so a different slot stored under the
    // same token is left alone.
    void forget(const RelayToken& token, const std::shared_ptr<Slot>& slot) {
        auto found = slots.find(token);
        if (found != slots.end() && found->second == slot) slots.erase(found);
    }

    // While the client waits for its partner: keeps its frames (up to the limit) and notices when it leaves.
    asio::awaitable<void> hold_frames(Client& client) {
        while (true) {
            // Waits before reading, so that a client that sends nothing while it waits needs no reader.
            auto [read_error] = co_await client.socket.async_wait(tcp::socket::wait_read, use_tuple);
            std::size_t size = 0;
            if (!read_error) {
                auto buffer = free_space_of(client.reader);
                std::tie(read_error, size) = co_await client.socket.async_read_some(buffer, use_tuple);
            }
            if (read_error) {
                if (read_error != asio::error::operation_aborted) {
                    log_throttled(
                        left_waiting_log, log::Level::Info, "client left while waiting for its partner",
                        {log::shown("from", fmt::streamed(client.address)), log::shown("error", read_error.message())});
                }
                co_return;
            }
            // Makes the bytes just read visible to the reader's `next()`.
            client.reader->commit(size);
            // False only for an oversized frame, which ends the wait and with it the connection.
            if (!take_frames(client, client.held, limits.held_bytes_while_waiting)) co_return;
        }
    }

    // Moves the reader's whole frames into `out` (beyond `room` bytes they are dropped). False on an
    // oversized frame, which ends the client's connection.
    bool take_frames(Client& client, std::vector<std::uint8_t>& out, std::size_t room) {
        while (true) {
            // Loops until the reader needs more bytes. A trailing partial frame stays buffered for
            // the next read.
            auto next = reader_of(client.reader).next();
            if (std::holds_alternative<transport::RelayFrameReader::NeedMore>(next)) return true;
            if (auto* oversized = std::get_if<transport::RelayFrameReader::Oversized>(&next)) {
                log_throttled(oversized_log, log::Level::Warn, "oversized frame from client; connection closed",
                              {log::shown("from", fmt::streamed(client.address)), log::shown("len", oversized->length),
                               log::shown("limit", transport::relay_datagram_limit)});
                return false;
            }
            // A whole frame is the only other case.
            auto datagram = std::get<transport::RelayFrameReader::Frame>(next).datagram;
            // A frame that does not fit is still consumed from the reader and lost. For example,
            // with `out` at 100 bytes and `room` at 200, a 90-byte datagram is kept only if the
            // header adds at most 10 bytes.
            if (out.size() + transport::relay_frame_header_size + datagram.size() <= room) {
                transport::append_relay_frame(out, datagram);
            }
        }
    }

    asio::awaitable<void> relay_pair(Client& first, Client& second) {
        auto last_activity = Clock::now();
        // Held frames go out before the pumps start, so the partner receives them ahead of
        // anything newer from the first client.
        if (!first.held.empty()) {
            auto [error, size] = co_await asio::async_write(second.socket, asio::buffer(first.held), use_tuple);
            if (error) co_return;
            // Assigning an empty vector releases the held memory for the rest of the pair's life.
            first.held = {};
        }
        // Three-way race: the first branch to finish cancels the other two. Either pump stopping
        // or the idle watcher firing therefore ends the whole pair.
        co_await (pump(first, second, last_activity) || pump(second, first, last_activity) ||
                  watch_idle(first, last_activity));
    }

    // Forwards only whole frames, re-encoded. Bytes of a partial frame wait in the reader until
    // the rest arrives.
    asio::awaitable<void> pump(Client& from, Client& to, Clock::time_point& last_activity) {
        std::vector<std::uint8_t> frames;
        while (true) {
            auto [error, size] = co_await from.socket.async_read_some(free_space_of(from.reader), use_tuple);
            if (error) {
                if (error != asio::error::operation_aborted && !stopped) {
                    log_throttled(
                        left_pair_log, log::Level::Info, "client left; pair closed",
                        {log::shown("from", fmt::streamed(from.address)), log::shown("error", error.message())});
                }
                co_return;
            }
            from.reader->commit(size);
            frames.clear();
            // No room limit, so nothing is dropped here. If this returns false, the whole frames
            // read before the oversized one are still written before the pump ends.
            bool healthy = take_frames(from, frames, std::numeric_limits<std::size_t>::max());
            if (!frames.empty()) {
                // Only forwarded frames count as activity. Bytes of an unfinished frame do not
                // reset the idle clock.
                last_activity = Clock::now();
                auto [write_error, written] = co_await asio::async_write(to.socket, asio::buffer(frames), use_tuple);
                if (write_error) co_return;
            }
            if (!healthy) co_return;
        }
    }

    asio::awaitable<void> watch_idle(Client& first, const Clock::time_point& last_activity) {
        asio::steady_timer timer(strand);
        while (true) {
            // For example, with idle_timeout at 60 s and the last activity 45 s ago, the timer
            // waits 15 s and then checks again. If a pump moved `last_activity` meanwhile, it
            // waits once more.
            auto idle_for = Clock::now() - last_activity;
            if (idle_for >= limits.idle_timeout) break;
            timer.expires_after(limits.idle_timeout - idle_for);
            auto [error] = co_await timer.async_wait(use_tuple);
            // Cancelled when a pump ends the race first, in which case it returns without logging.
            if (error) co_return;
        }
        log_throttled(idle_log, log::Level::Info, "idle pair closed",
                      {log::shown("from", fmt::streamed(first.address))});
    }

    void shut_down() {
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Wakes each waiting `wait_and_relay`, which then returns because its slot has no partner.
        for (auto& [token, slot] : slots) slot->wakeup.cancel();
        // A slot may hold the second client of its pair, and every client holds this state.
        slots.clear();
        // Closing aborts every pending read, so each coroutine returns. Its Client destructor then
        // removes the client from `clients`.
        for (auto* client : clients) client->close();
    }
};

// Opens, sets address reuse, binds and listens, stopping at the first error and returning its
// message. Nothing is accepted until `start`.
std::expected<std::shared_ptr<TcpRelay>, std::string> TcpRelay::bind(asio::any_io_executor executor,
                                                                     tcp::endpoint address, TcpRelayLimits limits,
                                                                     RelayTokenPolicy tokens) {
    auto state = std::make_shared<State>(std::move(executor), limits, std::move(tokens));
    boost::system::error_code error;
    state->acceptor.open(address.protocol(), error);
    if (!error) state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) state->acceptor.bind(address, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) state->bound_address = state->acceptor.local_endpoint(error);
    if (error) return std::unexpected(error.message());
    return std::shared_ptr<TcpRelay>(new TcpRelay(std::move(state)));
}

TcpRelay::TcpRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

TcpRelay::~TcpRelay() {
    // Connections keep running until `shut_down` has closed them, because every coroutine holds
    // the state.
    stop();
}

tcp::endpoint TcpRelay::local_address() const {
    return state_->bound_address;
}

void TcpRelay::start() {
    // Meant to be called once after a successful `bind`.
    asio::co_spawn(state_->strand, state_->accept_loop(), asio::detached);
}

void TcpRelay::stop() {
    // Runs inline if the caller is already on the strand, and is queued otherwise. The lambda's
    // copy of the pointer keeps the state alive until it runs.
    asio::dispatch(state_->strand, [state = state_] { state->shut_down(); });
}

}  // namespace brivel::relay_server
