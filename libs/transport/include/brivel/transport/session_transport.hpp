// One peer session: the connection and its one bidirectional stream, over which `SessionMessage`s travel
// as frames of a 4-byte big-endian payload length and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/async/async_mutex.hpp"
#include "brivel/transport/byte_stream.hpp"
#include "brivel/transport/session_message.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

// The largest payload of a frame, the same on both sides.
inline constexpr std::size_t max_frame_payload = 4 * 1024 * 1024;
inline constexpr std::size_t frame_header_size = 4;

// Room for received frames' payloads, kept from frame to frame: it grows only for a larger frame and is never
// filled with zeros first.
class FrameBuffer {
public:
    FrameBuffer() = default;
    explicit FrameBuffer(std::size_t capacity) { reserve(capacity); }

    // The payload of the last frame received into it.
    std::span<const std::uint8_t> payload() const { return {bytes_.get(), size_}; }
    std::size_t capacity() const { return capacity_; }
    // Makes room for `size` bytes (what was held is dropped when it has to grow) and sets the payload's size.
    std::span<std::uint8_t> resize_for_overwrite(std::size_t size);

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The connection with the send and receive halves of the session's stream, each behind its own
// asynchronous mutex, so one send and one receive may run at once and frames never mix. Shared by
// `std::shared_ptr` between the tasks of one session.
class SessionTransport {
public:
    SessionTransport(std::shared_ptr<Connection> connection, std::unique_ptr<SendStream> send,
                     std::unique_ptr<RecvStream> recv);
    SessionTransport(const SessionTransport&) = delete;
    SessionTransport& operator=(const SessionTransport&) = delete;

    Connection& connection() const { return *connection_; }
    const std::shared_ptr<Connection>& shared_connection() const { return connection_; }

private:
    friend boost::asio::awaitable<std::expected<void, TransportError>> send_session_message(SessionTransport& transport,
                                                                                            SessionMessage message);
    friend boost::asio::awaitable<std::expected<void, TransportError>> send_session_frame(
        SessionTransport& transport, std::span<std::uint8_t> frame);
    friend boost::asio::awaitable<std::expected<void, TransportError>> recv_session_frame(SessionTransport& transport,
                                                                                          FrameBuffer& buffer);

    std::shared_ptr<Connection> connection_;
    async::AsyncMutex send_mutex_;
    std::unique_ptr<SendStream> send_;
    async::AsyncMutex recv_mutex_;
    std::unique_ptr<RecvStream> recv_;
};

// Sends one message as one frame; the message is taken by value, so it lives as long as the coroutine.
// `MessageTooLarge` when the payload exceeds `max_frame_payload` (nothing is written), `Write` when the stream
// fails. (Encoding a message cannot fail.)
boost::asio::awaitable<std::expected<void, TransportError>> send_session_message(SessionTransport& transport,
                                                                                 SessionMessage message);

// Sends `frame`, an encoded message after `frame_header_size` bytes left for the header, which are filled here;
// the same errors as `send_session_message`. The bytes must stay until the send has completed.
boost::asio::awaitable<std::expected<void, TransportError>> send_session_frame(SessionTransport& transport,
                                                                               std::span<std::uint8_t> frame);

// Receives the next frame's payload into `buffer`; the same errors as `recv_session_message` except that the
// payload is not decoded.
boost::asio::awaitable<std::expected<void, TransportError>> recv_session_frame(SessionTransport& transport,
                                                                               FrameBuffer& buffer);

// Receives the next message. `Read` when the stream cannot deliver the header or the payload (including the
// other side ending the stream or the connection), `MessageTooLarge` when the announced length exceeds
// `max_frame_payload` (only the header is consumed), `Protocol` when the payload does not decode.
boost::asio::awaitable<std::expected<SessionMessage, TransportError>> recv_session_message(SessionTransport& transport);

inline constexpr std::uint64_t close_done_code = 0;
inline constexpr std::string_view close_done_reason = "done";

// Closes the connection at once with code 0 and reason "done"; closing a closed connection changes nothing.
void close_connection_done(Connection& connection);

// Whether the session runs through a relay: a relayed session reaches this PC through the relay bridge's
// local socket, so its remote address is a loopback one, while a direct session never comes from loopback.
bool is_relayed(const SessionTransport& transport);

// Completes when the connection has ended, for whatever reason, with how it ended. Closes nothing.
boost::asio::awaitable<ConnectionEnd> wait_session_closed(SessionTransport& transport);

}  // namespace brivel::transport
