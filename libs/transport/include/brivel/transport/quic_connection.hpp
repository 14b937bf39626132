// A QUIC connection of an endpoint and the two halves of a bidirectional stream on it, as the session
// framing sees them (`Connection`, `SendStream`, `RecvStream`). Every handle may be used from any task; the
// work happens on the endpoint's strand. When the connection's last handle (streams included) is dropped, an
// open connection is closed with code 0.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brivel/transport/byte_stream.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

class ConnectionCore;
class StreamState;
struct QuicConnectionHold;

class QuicSendStream final : public SendStream {
public:
    QuicSendStream(std::shared_ptr<QuicConnectionHold> hold, std::shared_ptr<StreamState> stream)
        : hold_(std::move(hold)), stream_(std::move(stream)) {}

    // Returns once every byte is buffered; at most the send window of unacknowledged bytes is buffered.
    boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<std::expected<void, StreamError>> finish() override;

private:
    std::shared_ptr<QuicConnectionHold> hold_;
    std::shared_ptr<StreamState> stream_;
};

class QuicRecvStream final : public RecvStream {
public:
    QuicRecvStream(std::shared_ptr<QuicConnectionHold> hold, std::shared_ptr<StreamState> stream)
        : hold_(std::move(hold)), stream_(std::move(stream)) {}

    boost::asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buffer) override;

private:
    std::shared_ptr<QuicConnectionHold> hold_;
    std::shared_ptr<StreamState> stream_;
};

struct QuicStreamPair {
    std::unique_ptr<QuicSendStream> send;
    std::unique_ptr<QuicRecvStream> recv;
};

class QuicConnection final : public Connection {
public:
    explicit QuicConnection(std::shared_ptr<ConnectionCore> core);

    // Completes when the handshake is done; `Durezudion` when it fails or the connection ends first.
    boost::asio::awaitable<std::expected<void, TransportError>> handshake();
    // Opens a bidirectional stream; the peer sees it once data is sent on it. `Durezudion` on a dead connection.
    boost::asio::awaitable<std::expected<QuicStreamPair, TransportError>> open_bidi_stream();
    // The next bidirectional stream the peer opened (seen when its first data arrives); `Durezudion` when the
    // connection ends first.
    boost::asio::awaitable<std::expected<QuicStreamPair, TransportError>> accept_bidi_stream();

    void close(std::uint64_t code, std::string_view reason) override;
    boost::asio::awaitable<ConnectionEnd> closed() override;
    boost::asio::ip::udp::endpoint remote_address() const override;
    std::optional<std::vector<std::uint8_t>> peer_certificate_der() const override;

private:
    // The two halves of the stream that `operation` (opening or accepting it) yields.
    boost::asio::awaitable<std::expected<QuicStreamPair, TransportError>> streams_of(
        boost::asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> operation);

    std::shared_ptr<QuicConnectionHold> hold_;
};

}  // namespace brivel::transport
