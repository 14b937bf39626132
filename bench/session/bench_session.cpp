// One session on loopback carries 1 GiB as 16,384 `FileChunk` frames of 64 KiB, against plain TCP carrying
// the same frames, in the same run, for several rounds. Prints MB/s of both per round and their medians;
// the last line is "FIGURE session_vs_tcp <median QUIC / median TCP>".
//
// Both ends run on one worker pool, as the program's tasks do on its run time; every QUIC connection works on
// its endpoint's strand, the TCP baseline on its sockets.
//
// Usage: bench_session [rounds] [chunks] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"
#include "tcp_session.hpp"

namespace asio = boost::asio;
using namespace brivel::transport;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t default_chunks = 16384;
constexpr int default_rounds = 3;
constexpr std::size_t default_threads = 4;

struct Sessions {
    std::shared_ptr<SessionTransport> sending;
    std::shared_ptr<SessionTransport> receiving;
};

asio::awaitable<bool> send_chunks(SessionTransport& session, std::size_t chunks) {
    FileChunk chunk;
    chunk.data.assign(chunk_size, 0xa5);
    for (std::size_t i = 0; i < chunks; ++i) {
        chunk.offset = i * chunk_size;
        auto sent = co_await send_session_message(session, chunk);
        if (!sent) {
            std::fprintf(stderr, "send failed: %s\n", sent.error().display().c_str());
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> receive_chunks(SessionTransport& session, std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) {
        auto message = co_await recv_session_message(session);
        const auto* chunk = message ? std::get_if<FileChunk>(&*message) : nullptr;
        if (!chunk || chunk->offset != i * chunk_size || chunk->data.size() != chunk_size) {
            std::fprintf(stderr, "receive failed at chunk %zu: %s\n", i,
                         message ? "unexpected message" : message.error().display().c_str());
            co_return false;
        }
    }
    co_return true;
}

// Where the two ends' work runs.
struct Ends {
    asio::any_io_executor sending;
    asio::any_io_executor receiving;
};

// Seconds from the first frame sent to the last frame received, or a negative number on failure.
asio::awaitable<double> transfer(Ends ends, Sessions sessions, std::size_t chunks) {
    const auto start = std::chrono::steady_clock::now();
    auto sending = asio::co_spawn(ends.sending, send_chunks(*sessions.sending, chunks), asio::use_awaitable);
    auto receiving = asio::co_spawn(ends.receiving, receive_chunks(*sessions.receiving, chunks), asio::use_awaitable);
    auto [sent, received] = co_await (std::move(sending) && std::move(receiving));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    co_return sent&& received ? elapsed.count() : -1.0;
}

asio::awaitable<double> quic_round(Ends ends, std::size_t chunks) {
    auto bound_a = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    auto bound_b = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    auto sender = make_endpoint(ends.sending, std::move(*bound_a));
    auto receiver = make_endpoint(ends.receiving, std::move(*bound_b));
    if (!sender || !receiver) co_return -1.0;

    auto attempt = co_await sender->endpoint->connect(receiver->endpoint->local_address());
    if (!attempt) co_return -1.0;
    auto connection = *attempt;
    if (!(co_await connection->handshake())) co_return -1.0;
    auto streams = co_await connection->open_bidi_stream();
    if (!streams) co_return -1.0;
    Sessions sessions;
    sessions.sending =
        std::make_shared<SessionTransport>(connection, std::move(streams->send), std::move(streams->recv));
    auto opened = co_await send_session_message(*sessions.sending, CheckOnly{});
    if (!opened) co_return -1.0;

    auto incoming = co_await receiver->endpoint->accept();
    if (!incoming || !(co_await incoming->handshake())) co_return -1.0;
    auto accepted = co_await incoming->accept_bidi_stream();
    if (!accepted) co_return -1.0;
    sessions.receiving =
        std::make_shared<SessionTransport>(incoming, std::move(accepted->send), std::move(accepted->recv));
    auto first = co_await recv_session_message(*sessions.receiving);
    if (!first) co_return -1.0;

    const double seconds = co_await transfer(ends, sessions, chunks);
    close_connection_done(sessions.sending->connection());
    co_await wait_session_closed(*sessions.receiving);
    co_return seconds;
}

asio::awaitable<double> tcp_round(Ends ends, std::size_t chunks) {
    asio::ip::tcp::acceptor acceptor(ends.receiving, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ends.sending);
    auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                              client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    Sessions sessions{brivel::bench::tcp_session(std::move(client)), brivel::bench::tcp_session(std::move(accepted))};
    const double seconds = co_await transfer(ends, sessions, chunks);
    sessions.sending->connection().close(0, "done");
    co_return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Round>
double run_round(asio::thread_pool& pool, Round round, std::size_t chunks) {
    const Ends ends{pool.get_executor(), pool.get_executor()};
    auto result = asio::co_spawn(pool, round(ends, chunks), asio::use_future);
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    const std::size_t chunks = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : default_chunks;
    const double megabytes = static_cast<double>(chunks * chunk_size) / 1e6;

    const std::size_t threads = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : default_threads;
    std::printf("%zu frames of %zu bytes per round, %d rounds, %zu worker threads\n", chunks, chunk_size, rounds,
                threads);
    asio::thread_pool pool(threads);
    std::vector<double> quic_rates;
    std::vector<double> tcp_rates;
    for (int round = 1; round <= rounds; ++round) {
        const double quic_seconds = run_round(pool, quic_round, chunks);
        const double tcp_seconds = run_round(pool, tcp_round, chunks);
        if (quic_seconds <= 0 || tcp_seconds <= 0) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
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
    pool.join();
    return 0;
}
