/*
 * Sends and receives session messages as length-prefixed frames over a connection's send and
 * receive streams. Each frame is frame_header_size bytes of big-endian payload length followed by
 * the payload. Sending and receiving each hold their own mutex on the SessionTransport, so a whole
 * frame never interleaves with another coroutine's. FrameBuffer is a reusable receive buffer, and
 * the remaining helpers inspect or close the underlying connection.
 */
#include "brivel/transport/session_transport.hpp"

#include <array>
#include <vector>

namespace brivel::transport {

namespace asio = boost::asio;

SessionTransport::SessionTransport(std::shared_ptr<Connection> connection, std::unique_ptr<SendStream> send,
                                   std::unique_ptr<RecvStream> recv)
    : connection_(std::move(connection)), send_(std::move(send)), recv_(std::move(recv)) {}

// Grows only when needed; a smaller size keeps the allocation and just shortens the view. Growing
// does not keep the old bytes, and recv_session_frame fills all of them with read_exact.
std::span<std::uint8_t> FrameBuffer::resize_for_overwrite(std::size_t size) {
    if (size > capacity_) reserve(size);
    size_ = size;
    return {bytes_.get(), size_};
}

void FrameBuffer::reserve(std::size_t capacity) {
    // The new array is left uninitialized, and its capacity is exactly the requested size.
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    capacity_ = capacity;
    size_ = 0;
}

asio::awaitable<std::expected<void, TransportError>> send_session_message(SessionTransport& transport,
                                                                          SessionMessage message) {
    // The writer starts with frame_header_size leading bytes, which send_session_frame overwrites
    // with the length.
    Writer writer(frame_header_size);
    encode_session_message(writer, message);
    std::vector<std::uint8_t> frame = std::move(writer).take();
    co_return co_await send_session_frame(transport, frame);
}

asio::awaitable<std::expected<void, TransportError>> send_session_frame(SessionTransport& transport,
                                                                        std::span<std::uint8_t> frame) {
    // The frame is checked before the send half is taken, so an oversized message never holds up other senders.
    const std::size_t payload_size = frame.size() - frame_header_size;
    if (payload_size > max_frame_payload) co_return std::unexpected(TransportError::MessageTooLarge{});
    // The length is written big-endian: with a 4-byte header, a 300-byte payload gives 00 00 01
    // 2C.
    for (std::size_t i = 0; i < frame_header_size; ++i) {
        frame[i] = static_cast<std::uint8_t>(payload_size >> (8 * (frame_header_size - 1 - i)));
    }

    // The lock is held for the whole write so that another sender's frame cannot be spliced into
    // this one.
    auto guard = co_await transport.send_mutex_.lock();
    auto written = co_await transport.send_->write_all(frame);
    if (!written) co_return std::unexpected(TransportError::Write{std::move(written.error())});
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> recv_session_frame(SessionTransport& transport,
                                                                        FrameBuffer& buffer) {
    // The lock is held across both reads, so the header and payload of one frame always go to the
    // same receiver.
    auto guard = co_await transport.recv_mutex_.lock();

    std::array<std::uint8_t, frame_header_size> header{};
    auto header_read = co_await transport.recv_->read_exact(header);
    if (!header_read) co_return std::unexpected(TransportError::Read{std::move(header_read.error())});
    std::size_t length = 0;
    for (std::uint8_t byte : header) length = (length << 8) | byte;
    if (length > max_frame_payload) co_return std::unexpected(TransportError::MessageTooLarge{});

    auto payload_read = co_await transport.recv_->read_exact(buffer.resize_for_overwrite(length));
    if (!payload_read) co_return std::unexpected(TransportError::Read{std::move(payload_read.error())});
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<SessionMessage, TransportError>> recv_session_message(SessionTransport& transport) {
    // A fresh buffer is made per call; a caller receiving many frames can reuse one FrameBuffer
    // through recv_session_frame.
    FrameBuffer buffer;
    auto received = co_await recv_session_frame(transport, buffer);
    if (!received) co_return std::unexpected(std::move(received.error()));
    auto message = decode_session_message(buffer.payload());
    if (!message) co_return std::unexpected(TransportError::Protocol{CodecError::from(message.error())});
    co_return std::move(*message);
}

void close_connection_done(Connection& connection) {
    connection.close(close_done_code, close_done_reason);
}

bool is_relayed(const SessionTransport& transport) {
    // A loopback peer address counts as relayed, matching the loopback bridge address that
    // join_relay hands back.
    return transport.connection().remote_address().address().is_loopback();
}

asio::awaitable<ConnectionEnd> wait_session_closed(SessionTransport& transport) {
    co_return co_await transport.connection().closed();
}

}  // namespace brivel::transport
