// The two halves of one ordered, reliable byte stream (a QUIC bidirectional stream, or an in-memory pair in
// tests) and the connection that carries them. Session framing is written against these interfaces only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// The error of one stream operation, as the stream implementation words it.
struct StreamError {
    std::string text;

    const std::string& display() const { return text; }
    bool operator==(const StreamError&) const = default;
};

// Why an exact read could not fill its buffer: the other side finished the stream after `bytes_read` bytes,
// or the stream failed (reset, connection lost or closed).
struct ReadExactError {
    enum class Kind { FinishedEarly, Failed };
    Kind kind = Kind::Failed;
    std::size_t bytes_read = 0;
    std::string text;  // for Failed: the stream's error text

    // "stream finished early (N bytes read)" or the stream's error text.
    std::string display() const;
    // `FinishedEarly(N)` or `Failed("...")`.
    std::string debug() const;
    bool operator==(const ReadExactError&) const = default;
};

class SendStream {
public:
    virtual ~SendStream() = default;
    // Writes every byte or fails.
    virtual boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Ends this side of the stream after what was written.
    virtual boost::asio::awaitable<std::expected<void, StreamError>> finish() = 0;
};

class RecvStream {
public:
    virtual ~RecvStream() = default;
    // Fills the whole buffer or fails.
    virtual boost::asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buffer) = 0;
};

// How a connection ended.
struct ConnectionEnd {
    enum class Kind { ClosedByPeer, ClosedLocally, TimedOut, Reset, Lost };
    Kind kind = Kind::Lost;
    std::uint64_t code = 0;
    std::string reason;

    std::string display() const;
};

// The connection under a session: closing it, waiting for its end, the peer's address and certificate.
class Connection {
public:
    virtual ~Connection() = default;
    // Closes at once with an application error code and reason; closing twice changes nothing.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    // Completes when the connection has ended, for whatever reason.
    virtual boost::asio::awaitable<ConnectionEnd> closed() = 0;
    virtual boost::asio::ip::udp::endpoint remote_address() const = 0;
    // The DER bytes of the certificate the peer presented, when it presented one.
    virtual std::optional<std::vector<std::uint8_t>> peer_certificate_der() const = 0;
};

}  // namespace brivel::transport
