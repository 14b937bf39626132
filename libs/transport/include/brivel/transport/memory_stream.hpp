// An in-memory connection with one bidirectional stream between two ends, for tests of everything that
// speaks over a `SessionTransport`. Safe to use from any thread of any executor.
//
// Each direction holds at most `stream_capacity` unread bytes; a writer waits for the reader beyond that, as
// on a flow-controlled QUIC stream. Closing the connection (either end) discards unread data, fails every
// read and write on both ends and completes both ends' `closed()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/byte_stream.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::transport {

namespace memory_detail {
struct Pipe;
struct ConnectionState;
}  // namespace memory_detail

class MemorySendStream final : public SendStream {
public:
    explicit MemorySendStream(std::shared_ptr<memory_detail::Pipe> pipe) : pipe_(std::move(pipe)) {}

    boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<std::expected<void, StreamError>> finish() override;
    // Abandons the stream: unread data is dropped, the reader fails with "stream reset by peer: error N".
    void reset(std::uint64_t code);

private:
    std::shared_ptr<memory_detail::Pipe> pipe_;
};

class MemoryRecvStream final : public RecvStream {
public:
    explicit MemoryRecvStream(std::shared_ptr<memory_detail::Pipe> pipe) : pipe_(std::move(pipe)) {}

    boost::asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buffer) override;

private:
    std::shared_ptr<memory_detail::Pipe> pipe_;
};

// One end's view of the shared connection.
class MemoryConnection final : public Connection {
public:
    MemoryConnection(std::shared_ptr<memory_detail::ConnectionState> state, int side,
                     boost::asio::ip::udp::endpoint remote_address,
                     std::optional<std::vector<std::uint8_t>> peer_certificate_der);

    // This end sees `ClosedLocally`, the other `ClosedByPeer` with the code and reason.
    void close(std::uint64_t code, std::string_view reason) override;
    boost::asio::awaitable<ConnectionEnd> closed() override;
    boost::asio::ip::udp::endpoint remote_address() const override { return remote_address_; }
    std::optional<std::vector<std::uint8_t>> peer_certificate_der() const override { return peer_certificate_; }

    // Ends the connection as a lost path: both ends see `Lost` with the reason.
    void lose(std::string_view reason);

private:
    std::shared_ptr<memory_detail::ConnectionState> state_;
    int side_;
    boost::asio::ip::udp::endpoint remote_address_;
    std::optional<std::vector<std::uint8_t>> peer_certificate_;
};

struct MemorySessionEnd {
    std::shared_ptr<MemoryConnection> connection;
    std::unique_ptr<MemorySendStream> send;
    std::unique_ptr<MemoryRecvStream> recv;

    // A session transport over this end (the streams move into it).
    std::shared_ptr<SessionTransport> into_transport() &&;
};

struct MemorySessionOptions {
    std::size_t stream_capacity = 64 * 1024;
    boost::asio::ip::udp::endpoint connecting_address{boost::asio::ip::address_v4::loopback(), 50001};
    boost::asio::ip::udp::endpoint receiving_address{boost::asio::ip::address_v4::loopback(), 50002};
    // The certificate the receiving end presents to the connecting end.
    std::optional<std::vector<std::uint8_t>> receiving_certificate_der;
};

// Both ends of one connection: what `connecting` sends, `receiving` reads, and the other way round.
struct MemorySession {
    MemorySessionEnd connecting;
    MemorySessionEnd receiving;
};

MemorySession make_memory_session(const MemorySessionOptions& options = {});

}  // namespace brivel::transport
