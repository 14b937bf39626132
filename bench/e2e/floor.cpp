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
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::bench {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace transport;

constexpr std::size_t chunk_size = 64 * 1024;

asio::awaitable<bool> send_chunks(SessionTransport& session, std::uint64_t bytes) {
    FileChunk chunk;
    chunk.data.assign(chunk_size, 0xa5);
    for (std::uint64_t offset = 0; offset < bytes; offset += chunk_size) {
        chunk.offset = offset;
        if (!co_await send_session_message(session, chunk)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> receive_chunks(SessionTransport& session, std::uint64_t bytes) {
    for (std::uint64_t offset = 0; offset < bytes; offset += chunk_size) {
        auto message = co_await recv_session_message(session);
        const auto* chunk = message ? std::get_if<FileChunk>(&*message) : nullptr;
        if (chunk == nullptr || chunk->offset != offset) co_return false;
    }
    co_return true;
}

asio::awaitable<std::expected<double, std::string>> session_round(asio::any_io_executor executor, std::uint64_t bytes) {
    auto bound_a = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    auto bound_b = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    if (!bound_a || !bound_b) co_return std::unexpected(std::string("cannot bind"));
    auto sender = make_endpoint(executor, std::move(*bound_a));
    auto receiver = make_endpoint(executor, std::move(*bound_b));
    if (!sender || !receiver) co_return std::unexpected(std::string("cannot make the endpoints"));

    auto attempt = co_await sender->endpoint->connect(receiver->endpoint->local_address());
    if (!attempt) co_return std::unexpected(std::string("cannot connect"));
    auto connection = *attempt;
    if (!(co_await connection->handshake())) co_return std::unexpected(std::string("no handshake"));
    auto streams = co_await connection->open_bidi_stream();
    if (!streams) co_return std::unexpected(std::string("no stream"));
    auto sending = std::make_shared<SessionTransport>(connection, std::move(streams->send), std::move(streams->recv));
    if (!co_await send_session_message(*sending, CheckOnly{})) co_return std::unexpected(std::string("no opening"));

    auto incoming = co_await receiver->endpoint->accept();
    if (!incoming || !(co_await incoming->handshake())) co_return std::unexpected(std::string("no session"));
    auto accepted = co_await incoming->accept_bidi_stream();
    if (!accepted) co_return std::unexpected(std::string("no stream accepted"));
    auto receiving = std::make_shared<SessionTransport>(incoming, std::move(accepted->send), std::move(accepted->recv));
    if (!co_await recv_session_message(*receiving)) co_return std::unexpected(std::string("no opening received"));

    const auto start = std::chrono::steady_clock::now();
    auto sent = asio::co_spawn(executor, send_chunks(*sending, bytes), asio::use_awaitable);
    auto received = asio::co_spawn(executor, receive_chunks(*receiving, bytes), asio::use_awaitable);
    auto [sent_all, received_all] = co_await (std::move(sent) && std::move(received));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    close_connection_done(sending->connection());
    co_await wait_session_closed(*receiving);
    if (!sent_all || !received_all) co_return std::unexpected(std::string("the session broke"));
    co_return elapsed.count();
}

}  // namespace

std::expected<double, std::string> hashing_seconds(const std::filesystem::path& file) {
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("cannot create ") + path.string());
    std::uint64_t written = 0;
    std::uint64_t handed = 0;
    bool ok = true;
    while (ok && written < bytes) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, bytes - written));
        ok = ::write(fd, chunk.data(), length) == static_cast<ssize_t>(length);
        written += length;
        if (written - handed >= write_behind) {
            ::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
            handed = written;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!ok) return std::unexpected(std::string("cannot write ") + path.string());
    return elapsed.count();
}

std::expected<double, std::string> session_seconds(std::uint64_t bytes, std::size_t threads) {
    asio::thread_pool pool(threads);
    auto result = asio::co_spawn(pool, session_round(pool.get_executor(), bytes), asio::use_future);
    auto seconds = result.get();
    pool.join();
    return seconds;
}

}  // namespace brivel::bench
