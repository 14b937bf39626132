/*
 * Measures three floors for sending one file on this machine: building the file's send manifest,
 * writing and flushing as many bytes to disk, and one loopback session carrying them as chunks.
 * session_seconds runs session_round on a thread pool of its own and blocks on a future for the
 * result. session_round opens both session ends, runs sender and receiver side by side, and times
 * only the span until both finish, so opening and closing stay out of the figure. Session failures
 * end the run through the PhaseWatch; the other two measures return their error text instead.
 */
#include "floor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brivel/transfer/send_manifest.hpp"
#include "brivel/transport/session_transport.hpp"
#include "chunk_transfer.hpp"

namespace brivel::bench {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace transport;

asio::awaitable<double> session_round(PhaseWatch& watch, asio::any_io_executor executor, std::uint64_t bytes) {
    auto sessions = co_await open_loopback_session(watch, executor, executor);
    // Rounds up so a partial last chunk is still sent, e.g. bytes = 2 * chunk_size + 1 gives 3
    // chunks.
    const std::size_t chunks = (bytes + chunk_size - 1) / chunk_size;
    std::atomic<std::size_t> received{0};
    const auto start = std::chrono::steady_clock::now();
    // Both sides are spawned before either is awaited, so sending and receiving run concurrently
    // on the pool.
    auto sent = asio::co_spawn(executor, send_chunks(watch, *sessions.sending, chunks), asio::use_awaitable);
    auto arrived =
        asio::co_spawn(executor, receive_chunks(watch, *sessions.receiving, chunks, received), asio::use_awaitable);
    // The && operator resumes only once both have finished; if one throws, the other is cancelled.
    co_await (std::move(sent) && std::move(arrived));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Closing comes after the clock stops, so teardown is not counted, and waiting for the
    // receiving end to see the close finishes the session before the result is returned.
    close_connection_done(sessions.sending->connection());
    co_await wait_session_closed(*sessions.receiving);
    co_return elapsed.count();
}

}  // namespace

std::expected<double, std::string> hashing_seconds(const std::filesystem::path& file) {
    // Nothing ever sets cancel and the progress callback does nothing, so the timing covers the
    // manifest build alone.
    const std::atomic<bool> cancel{false};
    const std::filesystem::path paths[] = {file};
    const auto start = std::chrono::steady_clock::now();
    auto manifest = transfer::build_send_manifest(paths, cancel, [](std::uint64_t, std::uint64_t) {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!manifest) return std::unexpected(manifest.error().display());
    return elapsed.count();
}

std::expected<double, std::string> disk_seconds(const std::filesystem::path& folder, std::uint64_t bytes) {
    constexpr std::uint64_t write_behind = 8 * 1024 * 1024;
    const auto path = folder / "disk-floor.bin";
    std::vector<std::uint8_t> chunk(chunk_size, 0x5a);
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before open, so creating the file counts toward the floor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("cannot create ") + path.string());
    std::uint64_t written = 0;
    std::uint64_t handed = 0;
    bool ok = true;
    while (ok && written < bytes) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, bytes - written));
        ok = ::write(fd, chunk.data(), length) == static_cast<ssize_t>(length);
        written += length;
        // Every 8 MiB the new range is handed to the kernel with SYNC_FILE_RANGE_WRITE, which
        // starts writeback without waiting, so the final fsync finds most data already on its way;
        // with 64 KiB writes that is every 128 writes.
        if (written - handed >= write_behind) {
            ::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
            handed = written;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // The elapsed time includes fsync and close but not the removal below.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!ok) return std::unexpected(std::string("cannot write ") + path.string());
    return elapsed.count();
}

double session_seconds(PhaseWatch& watch, std::uint64_t bytes, std::size_t threads) {
    asio::thread_pool pool(threads);
    auto result = asio::co_spawn(pool, session_round(watch, pool.get_executor(), bytes), asio::use_future);
    // get() rethrows anything the coroutine threw; join then waits for the pool's remaining work
    // before it is destroyed.
    auto seconds = result.get();
    pool.join();
    return seconds;
}

}  // namespace brivel::bench
