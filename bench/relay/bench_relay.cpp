// One session on loopback carries 1 GiB as 16,384 `FileChunk` frames of 64 KiB: directly, through the UDP
// relay and through the TCP relay, in the same run, for several rounds. The relay servers run in this process
// on a thread of their own; both PCs' endpoints and bridges share a worker pool like the program's run time.
// Prints MB/s per path and round, the medians, and last "FIGURE udp_relay_vs_direct <ratio>" and
// "FIGURE tcp_relay_vs_direct <ratio>".
//
// Usage: bench_relay [rounds] [chunks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "accept_one.hpp"
#include "brivel/log/log.hpp"
#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/outgoing_connection.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"

namespace asio = boost::asio;
using namespace brivel::transport;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

using brivel::test::accept_one;

constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t default_chunks = 16384;
constexpr int default_rounds = 3;

// Records pass the program's default filter and are formatted, then dropped: the log writer's cost stays out.
class DiscardingSink : public brivel::log::Sink {
public:
    void write(brivel::log::Record) override {}
};

struct Sessions {
    std::shared_ptr<SessionTransport> sending;
    std::shared_ptr<SessionTransport> receiving;
};

asio::awaitable<bool> send_chunks(SessionTransport& session, std::size_t chunks) {
    FileChunk chunk;
    chunk.data.assign(chunk_size, 0x5a);
    for (std::size_t i = 0; i < chunks; ++i) {
        chunk.offset = i * chunk_size;
        if (!co_await send_session_message(session, chunk)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> receive_chunks(SessionTransport& session, std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) {
        auto message = co_await recv_session_message(session);
        const auto* chunk = message ? std::get_if<FileChunk>(&*message) : nullptr;
        if (!chunk || chunk->offset != i * chunk_size || chunk->data.size() != chunk_size) co_return false;
    }
    co_return true;
}

std::shared_ptr<QuicEndpoint> loopback_endpoint(const asio::any_io_executor& executor) {
    auto socket = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    if (!socket) return nullptr;
    auto made = make_endpoint(executor, std::move(*socket));
    return made ? made->endpoint : nullptr;
}

// Seconds for the whole transfer over the path `relays` names (empty: direct), or a negative number on failure.
// Every session has a token of its own.
RelayToken fresh_token() {
    static std::uint8_t sessions = 0;
    RelayToken token = {0xBE, 0x4C, 0x11, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    token[15] = ++sessions;
    return token;
}

asio::awaitable<double> round_over(std::string relays, std::size_t chunks) {
    auto executor = co_await asio::this_coro::executor;
    auto sender = loopback_endpoint(executor);
    auto receiver = loopback_endpoint(executor);
    if (!sender || !receiver) co_return -1.0;

    std::vector<udp::endpoint> candidates;
    std::optional<RelayInformation> relay_information;
    if (relays.empty()) {
        candidates.push_back(receiver->local_address());
    } else {
        // The receiving PC joins the relay first and names its endpoint, as its receive task does.
        auto token = fresh_token();
        auto joined = co_await join_relay(parse_relay_list(relays).at(0), token, receiver->local_address());
        if (!joined) {
            std::fprintf(stderr, "joining the relay failed: %s\n", joined.error().display().c_str());
            co_return -1.0;
        }
        relay_information = RelayInformation{relays, token};
    }
    auto outgoing = co_await durezud_outgoing(sender, candidates, relay_information, std::chrono::seconds(2));
    if (!outgoing) {
        std::fprintf(stderr, "connecting failed: %s\n", outgoing.error().display().c_str());
        co_return -1.0;
    }
    Sessions sessions{*outgoing, nullptr};
    if (!co_await send_session_message(*sessions.sending, CheckOnly{})) co_return -1.0;
    sessions.receiving = co_await accept_one(receiver);
    if (!sessions.receiving || !co_await recv_session_message(*sessions.receiving)) {
        std::fprintf(stderr, "accepting the session failed\n");
        co_return -1.0;
    }

    const auto start = std::chrono::steady_clock::now();
    auto [sent, received] =
        co_await (send_chunks(*sessions.sending, chunks) && receive_chunks(*sessions.receiving, chunks));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    close_connection_done(sessions.sending->connection());
    asio::steady_timer limit(executor, std::chrono::seconds(2));
    co_await (wait_session_closed(*sessions.receiving) || limit.async_wait(asio::use_awaitable));
    if (!sent || !received) std::fprintf(stderr, "the transfer failed\n");
    co_return sent&& received ? elapsed.count() : -1.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    const std::size_t chunks = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : default_chunks;
    const double megabytes = static_cast<double>(chunks * chunk_size) / 1e6;
    brivel::log::install(std::make_shared<DiscardingSink>(), brivel::log::Filter::from_environment());

    // The relay servers, as a separate host would run them: their own thread.
    asio::io_context relay_io;
    auto relay_work = asio::make_work_guard(relay_io);
    const auto loopback = asio::ip::address_v4::loopback();
    auto udp_relay = brivel::relay_server::UdpRelay::bind(relay_io.get_executor(), {loopback, 0});
    auto tcp_relay = brivel::relay_server::TcpRelay::bind(relay_io.get_executor(), {loopback, 0});
    if (!udp_relay || !tcp_relay) {
        std::fprintf(stderr, "relay servers could not start\n");
        return 1;
    }
    (*udp_relay)->start();
    (*tcp_relay)->start();
    std::thread relay_thread([&] { relay_io.run(); });

    struct Path {
        const char* name;
        std::string relays;
        std::vector<double> rates;
    };
    std::vector<Path> paths = {
        {"direct", "", {}},
        {"udp relay", "udp://127.0.0.1:" + std::to_string((*udp_relay)->local_address().port()), {}},
        {"tcp relay", "tcp://127.0.0.1:" + std::to_string((*tcp_relay)->local_address().port()), {}},
    };

    asio::thread_pool pool(4);
    int status = 0;
    for (int round = 1; round <= rounds && status == 0; ++round) {
        std::printf("round %d:", round);
        for (auto& path : paths) {
            const double seconds = asio::co_spawn(pool, round_over(path.relays, chunks), asio::use_future).get();
            if (seconds <= 0) {
                std::fprintf(stderr, "\n%s failed in round %d\n", path.name, round);
                status = 1;
                break;
            }
            path.rates.push_back(megabytes / seconds);
            std::printf(" %s %.0f MB/s", path.name, path.rates.back());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    if (status == 0) {
        for (const auto& path : paths) std::printf("%s median: %.0f MB/s\n", path.name, median(path.rates));
        const double direct = median(paths[0].rates);
        std::printf("FIGURE udp_relay_vs_direct %.2f\n", median(paths[1].rates) / direct);
        std::printf("FIGURE tcp_relay_vs_direct %.2f\n", median(paths[2].rates) / direct);
    }
    std::fflush(stdout);
    // Bridges and relay pairs end by their own rules, long after the figures; nothing waits for them.
    std::_Exit(status);
}
