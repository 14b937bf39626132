// One session on loopback carries 1 GiB as 16,384 `FileChunk` frames of 64 KiB, against plain TCP carrying
// the same frames, in the same run, for several rounds. Prints MB/s of both per round and their medians;
// the last line is "FIGURE session_vs_tcp <median QUIC / median TCP>".
//
// Both ends run on one worker pool, as the program's tasks do on its run time; every QUIC connection works on
// its endpoint's strand, the TCP baseline on its sockets.
//
// A failure ends the run with its text, and so does a round that has not ended within its deadline.
//
// Usage: bench_session [rounds] [chunks] [threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "brivel/transport/session_transport.hpp"
#include "chunk_transfer.hpp"
#include "tcp_session.hpp"

namespace asio = boost::asio;
using namespace brivel::transport;
using namespace asio::experimental::awaitable_operators;
using brivel::bench::PhaseWatch;
using brivel::bench::SessionEnds;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t chunk_size = brivel::bench::chunk_size;
constexpr std::size_t default_chunks = 16384;
constexpr int default_rounds = 3;
constexpr std::size_t default_threads = 4;
// A round of 1 GiB takes a few seconds; a minute and more per GiB means it is stuck.
constexpr auto round_limit_per_gib = std::chrono::seconds(120);

// Where the two ends' work runs.
struct Ends {
    asio::any_io_executor sending;
    asio::any_io_executor receiving;
};

// Seconds from the first frame sent to the last frame received.
asio::awaitable<double> transfer(PhaseWatch& watch, Ends ends, SessionEnds sessions, std::size_t chunks,
                                 std::atomic<std::size_t>& received) {
    const auto start = std::chrono::steady_clock::now();
    auto sending =
        asio::co_spawn(ends.sending, brivel::bench::send_chunks(watch, *sessions.sending, chunks), asio::use_awaitable);
    auto receiving =
        asio::co_spawn(ends.receiving, brivel::bench::receive_chunks(watch, *sessions.receiving, chunks, received),
                       asio::use_awaitable);
    co_await (std::move(sending) && std::move(receiving));
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<double> quic_round(PhaseWatch& watch, Ends ends, std::size_t chunks,
                                   std::atomic<std::size_t>& received) {
    auto sessions = co_await brivel::bench::open_loopback_session(watch, ends.sending, ends.receiving);
    const double seconds = co_await transfer(watch, ends, sessions, chunks, received);
    close_connection_done(sessions.sending->connection());
    co_await wait_session_closed(*sessions.receiving);
    co_return seconds;
}

asio::awaitable<double> tcp_round(PhaseWatch& watch, Ends ends, std::size_t chunks,
                                  std::atomic<std::size_t>& received) {
    asio::ip::tcp::acceptor acceptor(ends.receiving, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ends.sending);
    asio::ip::tcp::socket accepted(ends.receiving);
    boost::system::error_code accept_error;
    boost::system::error_code connect_error;
    co_await (
        acceptor.async_accept(accepted, asio::redirect_error(asio::use_awaitable, accept_error)) &&
        client.async_connect(acceptor.local_endpoint(), asio::redirect_error(asio::use_awaitable, connect_error)));
    if (accept_error || connect_error) {
        watch.fail(fmt::format("opening a TCP connection on 127.0.0.1: {}",
                               (accept_error ? accept_error : connect_error).message()));
    }
    SessionEnds sessions{brivel::bench::tcp_session(std::move(client)),
                         brivel::bench::tcp_session(std::move(accepted))};
    const double seconds = co_await transfer(watch, ends, sessions, chunks, received);
    sessions.sending->connection().close(0, "done");
    co_return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One round over one path, within its deadline.
template <typename Round>
double run_round(PhaseWatch& watch, asio::thread_pool& pool, std::string name, Round round, std::size_t chunks) {
    std::atomic<std::size_t> received{0};
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        round_limit_per_gib * static_cast<double>(chunks * chunk_size) / static_cast<double>(1ull << 30));
    watch.begin(std::move(name), std::max<std::chrono::seconds>(limit, std::chrono::seconds(30)), [&] {
        return fmt::format("the session to be opened, carry {} chunks and close; {} received", chunks, received.load());
    });
    const Ends ends{pool.get_executor(), pool.get_executor()};
    const double seconds = asio::co_spawn(pool, round(watch, ends, chunks, received), asio::use_future).get();
    watch.end();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    const std::size_t chunks = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : default_chunks;
    const double megabytes = static_cast<double>(chunks * chunk_size) / 1e6;

    const std::size_t threads = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : default_threads;
    std::printf("%zu frames of %zu bytes per round, %d rounds, %zu worker threads\n", chunks, chunk_size, rounds,
                threads);
    PhaseWatch watch("bench_session");
    asio::thread_pool pool(threads);
    std::vector<double> quic_rates;
    std::vector<double> tcp_rates;
    for (int round = 1; round <= rounds; ++round) {
        const double quic_seconds =
            run_round(watch, pool, fmt::format("round {}, session (QUIC)", round), quic_round, chunks);
        const double tcp_seconds = run_round(watch, pool, fmt::format("round {}, tcp", round), tcp_round, chunks);
        quic_rates.push_back(megabytes / quic_seconds);
        tcp_rates.push_back(megabytes / tcp_seconds);
        std::printf("round %d: session %.0f MB/s, tcp %.0f MB/s\n", round, quic_rates.back(), tcp_rates.back());
        std::fflush(stdout);
    }
    const double quic = median(quic_rates);
    const double tcp = median(tcp_rates);
    std::printf("session (QUIC) median: %.0f MB/s\n", quic);
    std::printf("tcp median: %.0f MB/s\n", tcp);
    std::printf("FIGURE session_vs_tcp %.2f\n", quic / tcp);
    watch.begin("ending the worker pool", 30s, [] { return std::string("the closed sessions' last work"); });
    pool.join();
    watch.end();
    return 0;
}
