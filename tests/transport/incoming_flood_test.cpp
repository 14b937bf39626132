// Floods of incoming handshakes against an endpoint that is waiting for its session and against one whose
// session has been chosen: what the endpoint holds stays bounded, and the real session goes through.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "brivel/transport/accept_session.hpp"
#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

// Far above every bound of the endpoint and of the accept wait, far below the floods below.
constexpr std::size_t held_bound = 64;
constexpr int spoofed_initials = 400;

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
}

// Passes the first datagram of every connection that reaches it (the client's first Initial, told apart by
// its destination connection ID) on to `target`, from its own address, and drops everything else, the
// target's answers included. To the target the Initials come from an address that never answers, as when
// the sender forges its source address.
class InitialForwarder {
public:
    explicit InitialForwarder(ip::udp::endpoint target) : target_(target) {
        auto bound = UdpSocketHandle::bind(loopback());
        EXPECT_TRUE(bound.has_value());
        socket_ = std::move(*bound);
        const timeval wait{0, 50'000};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        // Room for a whole flood, so that a busy machine that keeps this thread waiting loses few of them.
        const int buffer_size = 4 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
        thread_ = std::thread([this] { run(); });
    }
    ~InitialForwarder() {
        stop_ = true;
        thread_.join();
    }

    ip::udp::endpoint address() const { return *socket_.local_address(); }
    std::size_t forwarded() const { return forwarded_; }

private:
    void run() {
        std::set<std::string> seen;
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop_) {
            sockaddr_in from{};
            socklen_t from_size = sizeof(from);
            const auto size = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (size < 7 || ntohs(from.sin_port) == target_.port()) continue;
            // A long header: flags, version (4 bytes), the destination ID's length and the ID.
            const std::size_t id_length = buffer[5];
            if ((buffer[0] & 0x80) == 0 || 6 + id_length > static_cast<std::size_t>(size)) continue;
            if (!seen.emplace(reinterpret_cast<const char*>(buffer.data() + 6), id_length).second) continue;
            (void)socket_.send_to(std::span(buffer.data(), static_cast<std::size_t>(size)), target_);
            ++forwarded_;
        }
    }

    ip::udp::endpoint target_;
    UdpSocketHandle socket_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> forwarded_{0};
    std::thread thread_;
};

// Starts `count` connections towards `to`, each dropped as soon as its Initial is out.
asio::awaitable<void> send_initials(QuicEndpoint& from, ip::udp::endpoint to, int count) {
    for (int i = 0; i < count; ++i) {
        auto attempt = co_await from.connect(to);
        EXPECT_TRUE(attempt.has_value());
        // Paced, so that the flooding endpoint's own closing connections stay few.
        if (i % 50 == 49) co_await pause_for(std::chrono::milliseconds(100));
    }
}

// Waits until `done` holds or the hang bound `limit` (scaled by `ready_limit`) has passed.
asio::awaitable<void> until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(limit);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        co_await pause_for(std::chrono::milliseconds(50));
    }
}

// Waits until the forwarder has passed on the `sent` Initials after the first `before`, or has passed on most of
// them and then gone quiet: loopback may drop datagrams on a loaded machine. What reached the endpoint must
// still be far more than it may hold, or the flood proves nothing.
asio::awaitable<void> until_forwarded(const InitialForwarder& forwarder, std::size_t before, std::size_t sent) {
    const std::size_t enough = before + sent * 3 / 4;
    std::size_t seen = forwarder.forwarded();
    int quiet = 0;
    co_await until(
        [&] {
            const std::size_t now = forwarder.forwarded();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
            return seen >= before + sent || (seen >= enough && quiet >= 20);
        },
        std::chrono::seconds(10));
    EXPECT_GE(forwarder.forwarded(), enough);
}

// The real sender: connects to `address`, completes the handshake, opens the stream and sends a first message
// carrying `tag`, so that the receiving side can tell its session from any other. Null when a step fails.
asio::awaitable<std::shared_ptr<SessionTransport>> connect_with(QuicEndpoint& endpoint,
                                                                const ip::udp::endpoint& address, std::uint8_t tag) {
    auto attempt = co_await endpoint.connect(address);
    EXPECT_TRUE(attempt.has_value());
    if (!attempt) co_return nullptr;
    auto handshake = co_await (*attempt)->handshake();
    EXPECT_TRUE(handshake.has_value()) << (handshake ? "" : handshake.error().display());
    if (!handshake) co_return nullptr;
    auto streams = co_await (*attempt)->open_bidi_stream();
    EXPECT_TRUE(streams.has_value());
    if (!streams) co_return nullptr;
    auto session = std::make_shared<SessionTransport>(*attempt, std::move(streams->send), std::move(streams->recv));
    const SessionMessage start = PakeStart{std::vector<std::uint8_t>{tag}};
    auto sent = co_await send_session_message(*session, start);
    EXPECT_TRUE(sent.has_value());
    co_return session;
}

class IncomingFlood : public testing::Test {
protected:
    QuicWorld world_;
};

// Initials from an address that never answers, before and after the session is chosen. Before: the endpoint
// answers the surplus with Retry and keeps a few handshakes; the real sender follows the Retry and wins.
// After: the endpoint takes no connection at all, and the session carries on.
TEST_F(IncomingFlood, InitialsFromAnAddressThatNeverAnswersHoldLittleBeforeAndAfterTheSession) {
    auto receiving = world_.endpoint();
    auto flooder = world_.endpoint();
    auto sender = world_.endpoint();
    const auto address = receiving.endpoint->local_address();
    InitialForwarder forwarder(address);

    world_.run(
        [&]() -> asio::awaitable<void> {
            auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(15)));
            auto flood_then_connect = [&]() -> asio::awaitable<std::shared_ptr<SessionTransport>> {
                co_await send_initials(*flooder.endpoint, forwarder.address(), spoofed_initials);
                co_await until_forwarded(forwarder, 0, spoofed_initials);
                co_await pause_for(std::chrono::milliseconds(200));
                EXPECT_LE(receiving.endpoint->connections_held(), held_bound);

                co_return co_await connect_with(*sender.endpoint, address, 5);
            };
            auto both = std::move(waiting) && flood_then_connect();
            auto [accepted, connecting] = co_await std::move(both);
            CO_REQUIRE(accepted.has_value());
            CO_REQUIRE(connecting != nullptr);
            auto first = co_await recv_session_message(**accepted);
            CO_REQUIRE(first.has_value());
            EXPECT_EQ(std::get<PakeStart>(*first).message, std::vector<std::uint8_t>{5});

            // The session is chosen: a second flood finds an endpoint that takes nothing in.
            const std::size_t before = forwarder.forwarded();
            co_await send_initials(*flooder.endpoint, forwarder.address(), spoofed_initials);
            co_await until_forwarded(forwarder, before, spoofed_initials);
            co_await pause_for(std::chrono::milliseconds(200));
            EXPECT_LE(receiving.endpoint->connections_held(), held_bound);
            // Once the closing periods of the attempts that lost are over, the session is all that is left.
            co_await until([&] { return receiving.endpoint->connections_held() <= 1; }, std::chrono::seconds(10));
            EXPECT_EQ(receiving.endpoint->connections_held(), 1u);

            // The session is unharmed, both ways.
            const SessionMessage reply = PakeReply{std::vector<std::uint8_t>{6}, {}};
            auto replied = co_await send_session_message(**accepted, reply);
            EXPECT_TRUE(replied.has_value());
            auto heard = co_await recv_session_message(*connecting);
            CO_REQUIRE(heard.has_value());
            EXPECT_EQ(*heard, reply);
            const SessionMessage confirm = PakeConfirm{};
            auto confirmed = co_await send_session_message(*connecting, confirm);
            EXPECT_TRUE(confirmed.has_value());
            auto got = co_await recv_session_message(**accepted);
            CO_REQUIRE(got.has_value());
            EXPECT_EQ(*got, confirm);
        }(),
        std::chrono::seconds(60));
}

// Senders at their real addresses that complete their handshakes and never open a stream: the wait gives up
// the oldest of them, so what the endpoint holds stays bounded, and a sender that opens its stream wins.
TEST_F(IncomingFlood, SilentHandshakesAreGivenUpAndTheRealSenderStillWins) {
    auto receiving = world_.endpoint();
    auto flooder = world_.endpoint();
    auto sender = world_.endpoint();
    const auto address = receiving.endpoint->local_address();
    constexpr int silent_connections = 120;

    world_.run(
        [&]() -> asio::awaitable<void> {
            auto waiting = accept_session(receiving.endpoint, brivel::test::ready_limit(std::chrono::seconds(20)));
            auto flood_then_connect = [&]() -> asio::awaitable<std::shared_ptr<SessionTransport>> {
                std::vector<std::shared_ptr<QuicConnection>> silent;
                int completed = 0;
                for (int i = 0; i < silent_connections; ++i) {
                    auto attempt = co_await flooder.endpoint->connect(address);
                    EXPECT_TRUE(attempt.has_value());
                    if (!attempt) continue;
                    silent.push_back(*attempt);
                    if (i % 8 == 7) {
                        // A few at a time, as a flooder that wants its handshakes to complete would.
                        for (auto it = silent.end() - 8; it != silent.end(); ++it) {
                            auto done = co_await (*it)->handshake();
                            if (done) ++completed;
                        }
                    }
                }
                EXPECT_GT(completed, static_cast<int>(held_bound));
                // The given-up connections close and are forgotten after their closing period.
                co_await until([&] { return receiving.endpoint->connections_held() <= held_bound; },
                               std::chrono::seconds(5));
                EXPECT_LE(receiving.endpoint->connections_held(), held_bound);

                co_return co_await connect_with(*sender.endpoint, address, 9);
            };
            auto both = std::move(waiting) && flood_then_connect();
            auto [accepted, connecting] = co_await std::move(both);
            CO_REQUIRE(accepted.has_value());
            CO_REQUIRE(connecting != nullptr);
            auto first = co_await recv_session_message(**accepted);
            CO_REQUIRE(first.has_value());
            EXPECT_EQ(std::get<PakeStart>(*first).message, std::vector<std::uint8_t>{9});
        }(),
        std::chrono::seconds(60));
}

}  // namespace
}  // namespace brivel::transport::test
