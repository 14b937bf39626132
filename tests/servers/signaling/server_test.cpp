#include <gtest/gtest.h>

#include <random>
#include <set>

#include "signaling_test_support.hpp"

namespace brivel::signaling::test {
namespace {

namespace ip = asio::ip;
using Bytes = std::vector<std::uint8_t>;

signaling_server::ServerOptions options_with_relays(std::string relays) {
    signaling_server::ServerOptions options;
    options.relays = std::move(relays);
    return options;
}

TEST(SignalingServer, GivesNewNineDigitIdsAndKeepsAKnownOne) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto first = co_await TestSocket::open(server.url());
        auto second = co_await TestSocket::open(server.url());
        auto third = co_await TestSocket::open(server.url());
        const auto new_id = co_await first->register_as();
        EXPECT_GE(new_id, 100'000'000u);
        EXPECT_LE(new_id, 999'999'999u);
        EXPECT_EQ(co_await second->register_as(123'456'789), 123'456'789u);
        // In use by a live connection: a new one instead.
        const auto other = co_await third->register_as(123'456'789);
        EXPECT_NE(other, 123'456'789u);
        EXPECT_NE(other, new_id);
        EXPECT_GE(other, 100'000'000u);
    }());
}

TEST(SignalingServer, IdIsFreeAgainOnceItsConnectionHasGone) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        {
            auto first = co_await TestSocket::open(server.url());
            EXPECT_EQ(co_await first->register_as(222'333'444), 222'333'444u);
        }
        for (int attempt = 0; attempt < 100 && server.server().registered_count() > 0; ++attempt) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto again = co_await TestSocket::open(server.url());
        EXPECT_EQ(co_await again->register_as(222'333'444), 222'333'444u);
    }());
}

TEST(SignalingServer, SetsUpASessionBetweenTwoPcs) {
    InProcessServer server(options_with_relays("udp://127.0.0.1:7400,tcp://127.0.0.1:7401"));
    run([&]() -> asio::awaitable<void> {
        auto caller = co_await TestSocket::open(server.url());
        auto callee = co_await TestSocket::open(server.url());
        const auto caller_id = co_await caller->register_as(111'111'111);
        const auto callee_id = co_await callee->register_as(999'999'999);

        co_await caller->send(DurezudTo{callee_id});
        const auto opened = co_await caller->expect<SessionOpened>();
        EXPECT_EQ(opened.target, callee_id);
        const auto offer = co_await callee->expect<IncomingOffer>();
        EXPECT_EQ(offer.session, opened.session);
        EXPECT_EQ(offer.from, caller_id);

        const ip::udp::endpoint caller_address(ip::make_address("192.168.1.20"), 50000);
        const ip::udp::endpoint callee_address(ip::make_address("2001:db8::2"), 50001);
        Candidates from_caller{opened.session, {}};
        from_caller.addrs.push_back(caller_address);
        co_await caller->send(from_caller);
        co_await callee->send(OfferAnswer{offer.session, true});
        const auto to_callee = co_await callee->expect<PeerCandidates>();
        EXPECT_EQ(to_callee.session, offer.session);
        EXPECT_EQ(to_callee.candidates, from_caller.addrs);

        Candidates from_callee{offer.session, {}};
        from_callee.addrs.push_back(callee_address);
        co_await callee->send(from_callee);
        const auto to_caller = co_await caller->expect<PeerCandidates>();
        EXPECT_EQ(to_caller.candidates, from_callee.addrs);
        const auto caller_relays = co_await caller->expect<RelayInfo>();
        const auto callee_relays = co_await callee->expect<RelayInfo>();
        EXPECT_EQ(caller_relays.session, opened.session);
        EXPECT_EQ(caller_relays.relays, std::string("udp://127.0.0.1:7400,tcp://127.0.0.1:7401"));
        EXPECT_EQ(caller_relays, callee_relays);

        // A second session gets a token of its own.
        co_await caller->send(DurezudTo{callee_id});
        const auto second = co_await caller->expect<SessionOpened>();
        EXPECT_NE(second.session, opened.session);
        co_await callee->expect<IncomingOffer>();
        const Candidates no_candidates{second.session, {}};
        co_await caller->send(no_candidates);
        co_await callee->send(OfferAnswer{second.session, true});
        co_await callee->expect<PeerCandidates>();
        co_await callee->send(no_candidates);
        co_await caller->expect<PeerCandidates>();
        const auto second_relays = co_await caller->expect<RelayInfo>();
        EXPECT_NE(second_relays.token, caller_relays.token);
    }());
}

TEST(SignalingServer, RefusedOfferIsReportedToTheCaller) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto caller = co_await TestSocket::open(server.url());
        auto callee = co_await TestSocket::open(server.url());
        co_await caller->register_as();
        const auto callee_id = co_await callee->register_as();
        co_await caller->send(DurezudTo{callee_id});
        co_await caller->expect<SessionOpened>();
        const auto offer = co_await callee->expect<IncomingOffer>();
        co_await callee->send(OfferAnswer{offer.session, false});
        const auto refused = co_await caller->expect<ServerError>();
        EXPECT_FALSE(refused.message.empty());
        EXPECT_EQ(refused.message.find(std::string("is offline")), std::string::npos);
    }());
}

TEST(SignalingServer, SessionWithAnOfflinePcIsRefused) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto caller = co_await TestSocket::open(server.url());
        co_await caller->register_as();
        co_await caller->send(DurezudTo{555'666'777});
        const auto refused = co_await caller->expect<ServerError>();
        EXPECT_NE(refused.message.find(std::string("is offline")), std::string::npos) << refused.message;
    }());
}

TEST(SignalingServer, PresenceNamesTheConnectedOnes) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto asker = co_await TestSocket::open(server.url());
        auto other = co_await TestSocket::open(server.url());
        const auto asker_id = co_await asker->register_as();
        const auto other_id = co_await other->register_as();
        const Presence question{std::vector<std::uint64_t>{other_id, 123'123'123, asker_id, other_id}};
        co_await asker->send(question);
        const auto online = co_await asker->expect<Online>();
        std::set<std::uint64_t> expected_online;
        expected_online.insert(other_id);
        expected_online.insert(asker_id);
        EXPECT_EQ(std::set<std::uint64_t>(online.ids.begin(), online.ids.end()), expected_online);
        co_await asker->send(Presence{});
        EXPECT_TRUE((co_await asker->expect<Online>()).ids.empty());
    }());
}

TEST(SignalingServer, AnswersUndecodableRequestsAndStaysUsable) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        const std::vector<Bytes> bad = {{}, {0x06}, {0x00, 0x02}, {0x05, 0x05, 0x01}, {0x03, 0x01, 0x01, 0x07}};
        for (const auto& bytes : bad) {
            co_await client->send_raw(bytes);
            EXPECT_EQ((co_await client->expect<ServerError>()).message, std::string("malformed message"));
        }
        EXPECT_GE(co_await client->register_as(), 100'000'000u);
    }());
}

TEST(SignalingServer, RequestsBeforeRegisteringAreRefused) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        co_await client->send(Heartbeat{});
        const Presence question{std::vector<std::uint64_t>(1, 1)};
        co_await client->send(question);
        const auto refused = co_await client->expect<ServerError>();
        EXPECT_NE(refused.message, std::string("malformed message"));
    }());
}

TEST(SignalingServer, AnswersPings) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        auto pongs = std::make_shared<std::atomic<int>>(0);
        client->connection().on_control_frame([pongs] { ++*pongs; });
        EXPECT_FALSE(co_await client->connection().ping());
        co_await client->send(Register{});
        co_await client->expect<Registered>();  // the pong arrives before the answer sent after it
        EXPECT_EQ(pongs->load(), 1);
    }());
}

TEST(SignalingServer, OversizedMessageEndsTheConnection) {
    signaling_server::ServerOptions options;
    options.limits.max_message_bytes = 1024;
    InProcessServer server(options);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        co_await client->send_raw(Bytes(2048, 0x05));
        EXPECT_FALSE(co_await client->next());
    }());
}

TEST(SignalingServer, SilentAndUnregisteredConnectionsAreClosed) {
    signaling_server::ServerOptions options;
    options.limits.idle_timeout = std::chrono::milliseconds(300);
    options.limits.registration_timeout = std::chrono::milliseconds(300);
    InProcessServer server(options);
    run([&]() -> asio::awaitable<void> {
        auto silent = co_await TestSocket::open(server.url());
        co_await silent->register_as();
        EXPECT_FALSE(co_await silent->next());

        auto unregistered = co_await TestSocket::open(server.url());
        for (int i = 0; i < 3; ++i) {
            // Heartbeats keep it from being idle, not from having to register.
            co_await unregistered->send(Heartbeat{});
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_FALSE(co_await unregistered->next());
    }());
}

TEST(SignalingServer, OtherPathsAreNotWebSocketEndpoints) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto url = parse_websocket_url(server.url().replace(server.url().size() - 3, 3, "/other"));
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, *url, in_seconds(10));
        EXPECT_FALSE(opened);
    }());
}

TEST(SignalingServer, RandomInputNeverBringsItDown) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        std::mt19937 random(7);
        auto client = co_await TestSocket::open(server.url());
        for (int i = 0; i < 300; ++i) {
            Bytes bytes(random() % 64);
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 8 == 0 ? random() % 8 : random());
            co_await client->send_raw(std::move(bytes));
        }
        co_await client->send(Heartbeat{});
        auto fresh = co_await TestSocket::open(server.url());
        EXPECT_GE(co_await fresh->register_as(), 100'000'000u);
    }());
}

}  // namespace
}  // namespace brivel::signaling::test
