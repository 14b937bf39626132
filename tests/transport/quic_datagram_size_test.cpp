/*
 * Measures the size of every UDP datagram a QUIC client and server exchange by routing them
 * through a relay thread on loopback. MeasuringForwarder binds two sockets: the client talks to
 * the front one, and the back one talks to the server. Its thread copies each datagram across and
 * records the largest size seen in each direction. The test pushes a megabyte each way through one
 * bidirectional stream. It then checks that every datagram stays within quic_datagram_size and
 * that at least one in each direction came within 100 bytes of it.
 */
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

// Passes datagrams between one client and a server, as a relay would, and notes the largest of each direction.
class MeasuringForwarder {
public:
    // Both sockets are bound before the thread starts, so run() never sees an unbound handle; the
    // server address is fixed for the forwarder's lifetime.
    explicit MeasuringForwarder(asio::ip::udp::endpoint server) : server_(server) {
        front_ = std::move(*UdpSocketHandle::bind(loopback()));
        back_ = std::move(*UdpSocketHandle::bind(loopback()));
        thread_ = std::thread([this] { run(); });
    }
    // The thread only checks stop_ between polls, so destruction can take up to one 50 ms poll
    // timeout before join() returns.
    ~MeasuringForwarder() {
        stop_ = true;
        thread_.join();
    }

    // The address the client must connect to; the server only ever sees the back socket's address
    // as its peer.
    asio::ip::udp::endpoint address() const { return *front_.local_address(); }
    // Read by the test thread after the run, while only the forwarder thread writes, so a load
    // followed by a store is enough to keep the maximum.
    std::size_t largest_towards_server() const { return largest_out_; }
    std::size_t largest_towards_client() const { return largest_in_; }

private:
    void run() {
        // 65536 bytes holds any UDP payload, so recvfrom never truncates and the recorded size is
        // the real datagram size.
        std::array<std::uint8_t, 65536> buffer{};
        // Empty until the client sends first; server datagrams arriving before that are left
        // unread on the back socket.
        std::optional<asio::ip::udp::endpoint> client;
        while (!stop_) {
            pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
            // The 50 ms timeout lets the loop notice stop_ even when no traffic arrives; errors
            // and timeouts both just retry.
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                asio::ip::udp::endpoint from;
                socklen_t size = static_cast<socklen_t>(from.capacity());
                const auto got = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0, from.data(), &size);
                if (got > 0) {
                    // The latest sender on the front socket becomes the target for replies, so a
                    // single client is assumed.
                    client = from;
                    largest_out_ = std::max(largest_out_.load(), static_cast<std::size_t>(got));
                    (void)back_.send_to(std::span(buffer.data(), static_cast<std::size_t>(got)), server_);
                }
            }
            if ((fds[1].revents & POLLIN) && client) {
                const auto got = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    largest_in_ = std::max(largest_in_.load(), static_cast<std::size_t>(got));
                    (void)front_.send_to(std::span(buffer.data(), static_cast<std::size_t>(got)), *client);
                }
            }
        }
    }

    asio::ip::udp::endpoint server_;
    UdpSocketHandle front_;
    UdpSocketHandle back_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> largest_out_{0};
    std::atomic<std::size_t> largest_in_{0};
    std::thread thread_;
};

// Sixteen 64 KiB chunks go from client to server and are echoed back, enough data to fill
// full-size packets in both directions.
TEST(QuicDatagrams, NeverExceedTheInitialSizeInEitherDirection) {
    QuicWorld world;
    auto server = world.endpoint();
    auto client = world.endpoint();
    MeasuringForwarder forwarder(server.endpoint->local_address());

    world.run([&]() -> asio::awaitable<void> {
        auto attempt = co_await client.endpoint->connect(forwarder.address());
        CO_REQUIRE(attempt.has_value());
        auto handshake = co_await (*attempt)->handshake();
        CO_REQUIRE(handshake.has_value());
        auto streams = co_await (*attempt)->open_bidi_stream();
        CO_REQUIRE(streams.has_value());
        // The connecting side writes all sixteen chunks before the accepting side has even taken
        // the stream, so these sends must complete without the peer reading.
        auto out = std::make_shared<SessionTransport>(*attempt, std::move(streams->send), std::move(streams->recv));
        auto incoming = co_await server.endpoint->accept();
        CO_REQUIRE(incoming != nullptr);

        FileChunk chunk;
        chunk.data.assign(64 * 1024, 0x42);
        for (int i = 0; i < 16; ++i) {
            auto sent = co_await send_session_message(*out, chunk);
            CO_REQUIRE(sent.has_value());
        }
        // The stream becomes acceptable here because the client has already written data on it.
        auto accepted = co_await incoming->accept_bidi_stream();
        CO_REQUIRE(accepted.has_value());
        auto in = std::make_shared<SessionTransport>(incoming, std::move(accepted->send), std::move(accepted->recv));
        for (int i = 0; i < 16; ++i) {
            auto got = co_await recv_session_message(*in);
            CO_REQUIRE(got.has_value());
            auto echoed = co_await send_session_message(*in, *got);
            CO_REQUIRE(echoed.has_value());
        }
        for (int i = 0; i < 16; ++i) {
            auto back = co_await recv_session_message(*out);
            CO_REQUIRE(back.has_value());
        }
        // Closing before world.run returns ensures the forwarder's maxima are final when checked
        // below.
        close_connection_done(out->connection());
    }());

    EXPECT_LE(forwarder.largest_towards_server(), quic_datagram_size);
    EXPECT_LE(forwarder.largest_towards_client(), quic_datagram_size);
    // Full packets were sent both ways, so the limit was reached rather than avoided.
    EXPECT_GT(forwarder.largest_towards_server(), quic_datagram_size - 100);
    EXPECT_GT(forwarder.largest_towards_client(), quic_datagram_size - 100);
}

}  // namespace
}  // namespace brivel::transport::test
