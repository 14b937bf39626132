// One session on loopback carries 1 GiB as 16,384 `FileChunk` frames of 64 KiB: directly, through the UDP
// relay and through the TCP relay, in the same run, for several rounds. The relay servers run in this process
// on a thread of their own; both PCs' endpoints and bridges share a worker pool like the program's run time.
// Prints MB/s per path and round, the medians, and last "FIGURE udp_relay_vs_direct <ratio>" and
// "FIGURE tcp_relay_vs_direct <ratio>". A failure (a refused join, a broken session) ends the run with its text,
// and so does a round that has not ended within its deadline.
//
// Usage: bench_relay [rounds] [chunks]
#include <algorithm>
#include <atomic>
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
#include <fmt/format.h>

#include "accept_one.hpp"
#include "brivel/log/log.hpp"
#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/outgoing_connection.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"
#include "chunk_transfer.hpp"

namespace asio = boost::asio;
using namespace brivel::transport;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

using brivel::bench::chunk_size;
using brivel::bench::loopback_endpoint;
using brivel::bench::PhaseWatch;
using brivel::bench::receive_chunks;
using brivel::bench::send_chunks;
using brivel::bench::SessionEnds;
using brivel::test::accept_one;
using namespace std::chrono_literals;

constexpr std::size_t default_chunks = 16384;
constexpr int default_rounds = 3;
// A round of 1 GiB takes seconds; two minutes per GiB means it is stuck.
constexpr auto round_limit_per_gib = 120s;

// Records pass the program's default filter and are formatted, then dropped: the log writer's cost stays out.
class DiscardingSink : public brivel::log::Sink {
public:
    void write(brivel::log::Record) override {}
};

// Every session has a token of its own.
RelayToken fresh_token() {
    static std::uint8_t sessions = 0;
    RelayToken token = {0xBE, 0x4C, 0x11, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    token[15] = ++sessions;
    return token;
}

// Seconds for the whole transfer over the path `relays` names (empty: direct); a failure ends the run.
asio::awaitable<double> round_over(PhaseWatch& watch, std::string relays, std::size_t chunks,
                                   std::atomic<std::size_t>& received) {
    auto executor = co_await asio::this_coro::executor;
    auto sender = loopback_endpoint(watch, executor);
    auto receiver = loopback_endpoint(watch, executor);

    std::vector<udp::endpoint> candidates;
    std::optional<RelayInformation> relay_information;
    if (relays.empty()) {
        candidates.push_back(receiver->local_address());
    } else {
        // The receiving PC joins the relay first and names its endpoint, as its receive task does.
        auto token = fresh_token();
        auto joined = co_await join_relay(parse_relay_list(relays).at(0), token, receiver->local_address());
        if (!joined) watch.fail(fmt::format("joining the relay: {}", joined.error().display()));
        relay_information = RelayInformation{relays, token};
    }
    auto outgoing = co_await durezud_outgoing(sender, candidates, relay_information, std::chrono::seconds(2));
    if (!outgoing) watch.fail(fmt::format("connecting: {}", outgoing.error().display()));
    SessionEnds sessions{*outgoing, nullptr};
    auto opened = co_await send_session_message(*sessions.sending, CheckOnly{});
    if (!opened) watch.fail(fmt::format("sending the first message: {}", opened.error().display()));
    sessions.receiving = co_await accept_one(receiver);
    if (!sessions.receiving) watch.fail("accepting the session: the endpoint ended");
    auto first = co_await recv_session_message(*sessions.receiving);
    if (!first) watch.fail(fmt::format("receiving the first message: {}", first.error().display()));

    const auto start = std::chrono::steady_clock::now();
    co_await (send_chunks(watch, *sessions.sending, chunks) &&
              receive_chunks(watch, *sessions.receiving, chunks, received));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    close_connection_done(sessions.sending->connection());
    asio::steady_timer limit(executor, std::chrono::seconds(2));
    co_await (wait_session_closed(*sessions.receiving) || limit.async_wait(asio::use_awaitable));
    co_return elapsed.count();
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
    PhaseWatch watch("bench_relay");
    if (!udp_relay) watch.fail(fmt::format("the UDP relay could not start: {}", udp_relay.error()));
    if (!tcp_relay) watch.fail(fmt::format("the TCP relay could not start: {}", tcp_relay.error()));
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
    const auto limit = std::max<std::chrono::seconds>(
        30s, std::chrono::duration_cast<std::chrono::seconds>(
                 round_limit_per_gib * static_cast<double>(chunks * chunk_size) / static_cast<double>(1ull << 30)));
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d:", round);
        for (auto& path : paths) {
            std::atomic<std::size_t> received{0};
            watch.begin(fmt::format("round {}, {}", round, path.name), limit, [&] {
                return fmt::format("the session to be opened, carry {} chunks and close; {} received", chunks,
                                   received.load());
            });
            const double seconds =
                asio::co_spawn(pool, round_over(watch, path.relays, chunks, received), asio::use_future).get();
            watch.end();
            path.rates.push_back(megabytes / seconds);
            std::printf(" %s %.0f MB/s", path.name, path.rates.back());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    for (const auto& path : paths) std::printf("%s median: %.0f MB/s\n", path.name, median(path.rates));
    const double direct = median(paths[0].rates);
    std::printf("FIGURE udp_relay_vs_direct %.2f\n", median(paths[1].rates) / direct);
    std::printf("FIGURE tcp_relay_vs_direct %.2f\n", median(paths[2].rates) / direct);
    std::fflush(stdout);
    // Bridges and relay pairs end by their own rules, long after the figures; nothing waits for them.
    std::_Exit(0);
}
