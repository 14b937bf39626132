// A small world for tests of the QUIC transport: a worker pool like the program's run time, and helpers that
// run one coroutine on it, build endpoints on loopback sockets and open a session between two endpoints.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"
#include "brivel/transport/udp_socket.hpp"
#include "ready_wait.hpp"

// ASSERT_TRUE for coroutines that return nothing.
#define CO_REQUIRE(condition)                                                 \
    if (!(condition)) {                                                       \
        ADD_FAILURE() << std::string_view("requirement failed: " #condition); \
        co_return;                                                            \
    }

namespace brivel::transport::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::ip::udp::endpoint loopback(std::uint16_t port = 0) {
    return {asio::ip::address_v4::loopback(), port};
}

class QuicWorld {
public:
    QuicWorld() = default;
    // Everything a test started must wind down by itself: endpoints close once their handles and
    // connections are gone. What is still running after a while is stopped, and the test fails.
    ~QuicWorld() {
        auto joined = std::async(std::launch::async, [this] { pool_.join(); });
        if (joined.wait_for(brivel::test::ready_limit(10s)) != std::future_status::ready) {
            ADD_FAILURE() << "work was still running when the test ended";
            pool_.stop();
        }
        joined.wait();
    }

    asio::any_io_executor executor() { return pool_.get_executor(); }

    // Runs `task` on the pool and waits for its result; fails the test when it takes longer than `limit` (scaled
    // by `ready_limit`).
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
        auto result = asio::co_spawn(pool_, std::move(task), asio::use_future);
        if (result.wait_for(brivel::test::ready_limit(limit)) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not finish in time";
            throw std::runtime_error("task did not finish in time");
        }
        return result.get();
    }

    // An endpoint with a fresh identity on a new socket bound to 127.0.0.1.
    MadeEndpoint endpoint() {
        auto socket = UdpSocketHandle::bind(loopback());
        EXPECT_TRUE(socket.has_value());
        auto made = make_endpoint(executor(), std::move(*socket));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().display());
        return std::move(*made);
    }

    std::shared_ptr<QuicEndpoint> endpoint_with(const TlsIdentity& identity, const QuicEndpointOptions& options = {}) {
        auto socket = UdpSocketHandle::bind(loopback());
        EXPECT_TRUE(socket.has_value());
        auto endpoint = QuicEndpoint::create(executor(), std::move(*socket), identity, options);
        EXPECT_TRUE(endpoint.has_value()) << (endpoint ? "" : endpoint.error().display());
        return std::move(*endpoint);
    }

private:
    asio::thread_pool pool_{4};
};

// Both ends of one session: the connecting side opened the stream and sent `first`, the accepting side took
// the stream and read `first`.
struct SessionPair {
    std::shared_ptr<SessionTransport> connecting;
    std::shared_ptr<SessionTransport> accepting;
    std::shared_ptr<QuicConnection> connecting_connection;
    std::shared_ptr<QuicConnection> accepting_connection;
};

inline asio::awaitable<SessionPair> open_session(QuicEndpoint& from, QuicEndpoint& to, const SessionMessage& first) {
    SessionPair pair;
    auto attempt = co_await from.connect(to.local_address());
    EXPECT_TRUE(attempt.has_value());
    pair.connecting_connection = *attempt;
    auto handshake = co_await pair.connecting_connection->handshake();
    EXPECT_TRUE(handshake.has_value()) << (handshake ? "" : handshake.error().display());
    auto streams = co_await pair.connecting_connection->open_bidi_stream();
    EXPECT_TRUE(streams.has_value());
    pair.connecting = std::make_shared<SessionTransport>(pair.connecting_connection, std::move(streams->send),
                                                         std::move(streams->recv));
    auto sent = co_await send_session_message(*pair.connecting, first);
    EXPECT_TRUE(sent.has_value());

    pair.accepting_connection = co_await to.accept();
    EXPECT_NE(pair.accepting_connection, nullptr);
    auto accepted_handshake = co_await pair.accepting_connection->handshake();
    EXPECT_TRUE(accepted_handshake.has_value());
    auto accepted = co_await pair.accepting_connection->accept_bidi_stream();
    EXPECT_TRUE(accepted.has_value());
    pair.accepting = std::make_shared<SessionTransport>(pair.accepting_connection, std::move(accepted->send),
                                                        std::move(accepted->recv));
    auto received = co_await recv_session_message(*pair.accepting);
    EXPECT_TRUE(received.has_value());
    if (received) {
        EXPECT_EQ(*received, first);
    }
    co_return pair;
}

}  // namespace brivel::transport::test
