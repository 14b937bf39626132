/*
 * Wraps one connected TCP socket as a session transport made of a connection object, a send stream
 * and a receive stream. All three share one socket, so it stays open until the last of them is
 * destroyed. Writes send the whole span through async_write, and reads fill the whole buffer
 * through async_read. Failures come back as error values, not exceptions. Finishing the send
 * stream shuts down only the sending direction, while closing the connection closes the socket
 * under both streams.
 */
#include "tcp_session.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brivel::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace transport;

namespace {

// The one owner of the socket; the three objects built in tcp_session each hold it through a
// shared_ptr.
struct SharedSocket {
    explicit SharedSocket(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
};

class TcpSendStream final : public SendStream {
public:
    explicit TcpSendStream(std::shared_ptr<SharedSocket> socket) : socket_(std::move(socket)) {}
    asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes) override {
        boost::system::error_code error;
        co_await asio::async_write(socket_->socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::unexpected(StreamError{error.message()});
        co_return std::expected<void, StreamError>{};
    }
    asio::awaitable<std::expected<void, StreamError>> finish() override {
        boost::system::error_code error;
        // The shutdown error is dropped, so finish always succeeds; the peer's read_exact then
        // sees end of file.
        socket_->socket.shutdown(tcp::socket::shutdown_send, error);
        co_return std::expected<void, StreamError>{};
    }

private:
    std::shared_ptr<SharedSocket> socket_;
};

class TcpRecvStream final : public RecvStream {
public:
    explicit TcpRecvStream(std::shared_ptr<SharedSocket> socket) : socket_(std::move(socket)) {}
    asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buffer) override {
        boost::system::error_code error;
        const std::size_t count = co_await asio::async_read(socket_->socket, asio::buffer(buffer.data(), buffer.size()),
                                                            asio::redirect_error(asio::use_awaitable, error));
        // End of file means the peer finished before the buffer was full; count says how much
        // arrived, e.g. 40,000 of a 65,536-byte frame.
        if (error == asio::error::eof) {
            co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, count, {}});
        }
        if (error) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Failed, count, error.message()});
        co_return std::expected<void, ReadExactError>{};
    }

private:
    std::shared_ptr<SharedSocket> socket_;
};

class TcpConnection final : public Connection {
public:
    explicit TcpConnection(std::shared_ptr<SharedSocket> socket) : socket_(std::move(socket)) {}
    // The code and reason are ignored; closing the socket ends pending reads and writes on both
    // streams.
    void close(std::uint64_t, std::string_view) override {
        boost::system::error_code error;
        socket_->socket.close(error);
    }
    // Returns at once with ClosedLocally instead of waiting for the socket to close.
    asio::awaitable<ConnectionEnd> closed() override { co_return ConnectionEnd{ConnectionEnd::Kind::ClosedLocally}; }
    asio::ip::udp::endpoint remote_address() const override { return {}; }
    std::optional<std::vector<std::uint8_t>> peer_certificate_der() const override { return std::nullopt; }

private:
    std::shared_ptr<SharedSocket> socket_;
};

}  // namespace

std::shared_ptr<SessionTransport> tcp_session(tcp::socket socket) {
    // Turns off Nagle's delay so each write goes out without waiting to be combined with later
    // ones.
    socket.set_option(tcp::no_delay(true));
    auto shared = std::make_shared<SharedSocket>(std::move(socket));
    return std::make_shared<SessionTransport>(std::make_shared<TcpConnection>(shared),
                                              std::make_unique<TcpSendStream>(shared),
                                              std::make_unique<TcpRecvStream>(shared));
}

}  // namespace brivel::bench
