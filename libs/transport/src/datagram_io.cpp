/*
 * Sends UDP datagrams by trying the non-blocking call first and suspending only when the kernel
 * reports EAGAIN/EWOULDBLOCK. send_datagram makes one synchronous attempt and hands the same
 * buffer to async_send only on would_block. send_batch cuts a batch into parts of at most
 * udp_batch_max_segments segments and passes each to send_part. send_part retries after waiting
 * for writability until the send succeeds or fails for another reason. Batch errors come back as
 * errno values, while single sends and wait_readable report a boost error_code.
 */
#include "datagram_io.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transport {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Completions come back as tuples, so wait and send errors are returned as values instead of being
// thrown out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// At most `udp_batch_max_segments` datagrams.
asio::awaitable<int> send_part(udp::socket& socket, UdpBatchIo& io, const SocketAddress& to,
                               std::span<const std::uint8_t> part, std::size_t segment_size) {
    while (true) {
        int error = 0;
        // An empty part still becomes one zero-length datagram, sent with sendto directly;
        // MSG_DONTWAIT keeps the call from blocking and MSG_NOSIGNAL suppresses SIGPIPE.
        if (part.empty()) {
            if (::sendto(socket.native_handle(), part.data(), 0, MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.size()) <
                0) {
                error = errno;
            }
        } else if (auto sent = io.send(to, part, segment_size); !sent) {
            error = sent.error();
        }
        // Success (0) and every error other than would-block return at once; only a full socket
        // loops back to wait.
        if (!would_block(error)) co_return error;
        auto [wait_error] = co_await socket.async_wait(udp::socket::wait_write, use_tuple);
        // Any failure of the wait, such as cancellation or a closed socket, is reported as
        // ECANCELED so the caller still gets an errno.
        if (wait_error) co_return ECANCELED;
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> send_datagram(udp::socket& socket, std::span<const std::uint8_t> datagram) {
    boost::system::error_code error;
    socket.send(asio::buffer(datagram.data(), datagram.size()), 0, error);
    // Success and real errors return without suspending; only a full send buffer falls through to
    // the asynchronous send.
    if (error != asio::error::would_block) co_return error;
    auto [wait_error, sent] = co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()), use_tuple);
    co_return wait_error;
}

asio::awaitable<int> send_batch(udp::socket& socket, UdpBatchIo& io, const SocketAddress& to,
                                std::span<const std::uint8_t> batch, std::size_t segment_size) {
    // The max with 1 keeps a segment_size of 0 from giving a part size of 0. With 1200-byte
    // segments, each part is 1200 × udp_batch_max_segments bytes.
    const auto part_size = std::max<std::size_t>(segment_size, 1) * udp_batch_max_segments;
    // A do-while, so an empty batch still runs one pass and sends its single empty datagram.
    do {
        auto part = batch.first(std::min(part_size, batch.size()));
        // Stops at the first failing part; parts before it have already been sent.
        if (int error = co_await send_part(socket, io, to, part, segment_size)) co_return error;
        batch = batch.subspan(part.size());
    } while (!batch.empty());
    co_return 0;
}

asio::awaitable<boost::system::error_code> wait_readable(udp::socket& socket) {
    auto [error] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    co_return error;
}

}  // namespace brivel::transport
