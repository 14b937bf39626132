/*
 * Tests for the signaling server, run in-process: each test starts an InProcessServer, opens
 * TestSocket clients to its URL and drives one coroutine through run(), sending requests and
 * awaiting the expected events in order. The tests cover how IDs are given out and taken over, the
 * steps of setting up a session (offer, answer, both candidate lists, then relay information), the
 * server's refusals and pacing, and connections it closes. Shared helpers build these states:
 * until polls for a server condition, accepted_session sets up two PCs with an accepted session,
 * and addresses makes candidate lists of any length. ConnectionTally is also checked on its own.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling_server/connection_tally.hpp"
#include "signaling_test_support.hpp"
#include "unpaced_limits.hpp"

namespace brivel::signaling::test {
namespace {

namespace ip = asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Refusals of the server.
const std::string too_many_candidates = "too many candidate addresses";
const std::string candidates_already_sent = "candidate addresses already sent for this session";
const std::string session_with_itself = "a PC cannot open a session with itself";
const std::string too_many_ids = "too many IDs in one presence request";
const std::string presence_too_often = "presence asked too often";
// Both a session that ended with a departed PC and one that never existed get this refusal, as the
// take-over and leaving tests show.
const std::string unknown_session = "unknown session";

// Default options except for the relay list, which reaches clients unchanged in RelayInfo (the
// set-up test compares it with the exact string given here).
signaling_server::ServerOptions options_with_relays(std::string relays) {
    signaling_server::ServerOptions options;
    options.relays = std::move(relays);
    return options;
}

// A fresh ID has nine digits (100,000,000 to 999,999,999). A free nine-digit ID asked for is kept.
// 12,345 has five digits, so it is replaced, and the replacement cannot be new_id because the
// first socket still holds that.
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
        // Not nine digits: a new one instead.
        const auto other = co_await third->register_as(12'345);
        EXPECT_NE(other, new_id);
        EXPECT_GE(other, 100'000'000u);
    }());
}

// A PC whose connection broke without the server noticing comes back with its ID and must get it again:
// the newest connection wins it, and the older one is closed.
TEST(SignalingServer, KnownIdStillHeldGoesToTheNewestConnection) {
    // The memory sink at level info captures the Warn record of the take-over, which is checked
    // after run() returns.
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto stale = co_await TestSocket::open(server.url());
        auto asker = co_await TestSocket::open(server.url());
        EXPECT_EQ(co_await stale->register_as(123'456'789), 123'456'789u);
        co_await asker->register_as();
        // The stale connection has a session under way, which goes with it.
        co_await asker->send(DurezudTo{123'456'789});
        const auto opened = co_await asker->expect<SessionOpened>();

        auto fresh = co_await TestSocket::open(server.url());
        EXPECT_EQ(co_await fresh->register_as(123'456'789), 123'456'789u);
        // The older connection ends; what it had been sent before may still come first.
        for (;;) {
            // An empty event means the server closed this connection. Before that, only offers
            // already queued for it may arrive.
            auto event = co_await stale->next();
            if (!event) break;
            EXPECT_TRUE(std::holds_alternative<IncomingOffer>(*event)) << event->index();
        }
        // The session ended with the stale connection, so its token is now unknown to the server.
        co_await asker->send(Candidates{opened.session, {}});
        EXPECT_EQ((co_await asker->expect<ServerError>()).message, unknown_session);

        // Offers for the ID reach the newest connection.
        co_await asker->send(DurezudTo{123'456'789});
        co_await asker->expect<SessionOpened>();
        // In this run the server numbers sessions one after another, so the second session opened
        // here is the first one's number plus one.
        EXPECT_EQ((co_await fresh->expect<IncomingOffer>()).session, opened.session + 1);
        // Two are registered: asker and fresh. The stale connection no longer counts.
        EXPECT_EQ(server.server().registered_count(), 2u);
    }());
    // Exactly one take-over is logged, at Warn, and its first field holds the ID as decimal text.
    std::vector<log::Record> taken;
    for (auto& record : sink->records()) {
        if (record.message == "ID taken over by a newer connection") taken.push_back(record);
    }
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].level, log::Level::Warn);
    EXPECT_EQ(taken[0].fields[0].value, "123456789");
}

// Waits until `done` holds, for at most 5 s (scaled by `test::ready_limit`).
template <typename Done>
asio::awaitable<void> until(Done done) {
    // When the deadline passes, the wait ends without failing. Callers that care check the
    // condition again afterwards, as until_connections does.
    const auto deadline = in_seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) co_await pause_for(std::chrono::milliseconds(10));
}

// The inner block destroys the socket, and the server then drops the registration. Registering
// again before registered_count reaches zero could find the ID still held.
TEST(SignalingServer, IdIsFreeAgainOnceItsConnectionHasGone) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        {
            auto first = co_await TestSocket::open(server.url());
            EXPECT_EQ(co_await first->register_as(222'333'444), 222'333'444u);
        }
        co_await until([&] { return server.server().registered_count() == 0; });
        auto again = co_await TestSocket::open(server.url());
        EXPECT_EQ(co_await again->register_as(222'333'444), 222'333'444u);
    }());
}

TEST(SignalingServer, SetsUpASessionBetweenTwoPcs) {
    // Two relays in one comma-separated string. Both sides later get this string as given.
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

        // One IPv4 and one IPv6 candidate, to show both families pass through unchanged.
        const ip::udp::endpoint caller_address(ip::make_address("192.168.1.20"), 50000);
        const ip::udp::endpoint callee_address(ip::make_address("2001:db8::2"), 50001);
        Candidates from_caller{opened.session, {}};
        from_caller.addrs.push_back(caller_address);
        // The caller's list is sent before the callee has answered. The callee still receives it
        // as PeerCandidates once it accepts.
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
        // RelayInfo comes only after both lists have been passed on. The two sides get equal
        // messages: same session, relays and token.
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
        // An empty list still counts as that side's candidates, and it completes the set-up as a
        // full list would.
        const Candidates no_candidates{second.session, {}};
        co_await caller->send(no_candidates);
        co_await callee->send(OfferAnswer{second.session, true});
        co_await callee->expect<PeerCandidates>();
        co_await callee->send(no_candidates);
        co_await caller->expect<PeerCandidates>();
        const auto second_relays = co_await caller->expect<RelayInfo>();
        // Tokens are per session: the second session's token differs from the first's.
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
        // The refusal must not be the offline message, so the caller can tell a declined offer
        // from an absent PC.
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
        // No PC has registered with this ID on this server.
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
        // The question repeats other_id and includes an ID nobody holds. The answer is compared as
        // a set, so neither its order nor repeats in it are checked.
        const Presence question{std::vector<std::uint64_t>{other_id, 123'123'123, asker_id, other_id}};
        co_await asker->send(question);
        const auto online = co_await asker->expect<Online>();
        std::set<std::uint64_t> expected_online;
        expected_online.insert(other_id);
        expected_online.insert(asker_id);
        EXPECT_EQ(std::set<std::uint64_t>(online.ids.begin(), online.ids.end()), expected_online);
        // An empty question is answered with an empty list, not refused.
        co_await asker->send(Presence{});
        EXPECT_TRUE((co_await asker->expect<Online>()).ids.empty());
    }());
}

TEST(SignalingServer, AnswersUndecodableRequestsAndStaysUsable) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        // Each byte string, the empty one included, fails to decode. Each must get "malformed
        // message" while the connection stays open, which the registration afterwards proves.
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
        // Both requests decode, so the refusal for being unregistered must differ from the one for
        // undecodable bytes.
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
        // The counter is held by shared_ptr, so the callback keeps its own reference to it.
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
    // A 2048-byte message is twice the 1024-byte limit. The server closes the connection instead
    // of answering, so next() yields nothing.
    options.limits.max_message_bytes = 1024;
    InProcessServer server(options);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        co_await client->send_raw(Bytes(2048, 0x05));
        EXPECT_FALSE(co_await client->next());
    }());
}

// Each limit on a server of its own, so that the other one, left long, is not what closes the connection.
TEST(SignalingServer, SilentAndUnregisteredConnectionsAreClosed) {
    signaling_server::ServerOptions options;
    options.limits.idle_timeout = std::chrono::milliseconds(300);
    InProcessServer idle_limited(options);
    // Resetting to defaults keeps the 300 ms idle limit off the second server.
    options = {};
    options.limits.registration_timeout = std::chrono::milliseconds(300);
    InProcessServer registration_limited(options);
    run([&]() -> asio::awaitable<void> {
        auto silent = co_await TestSocket::open(idle_limited.url());
        co_await silent->register_as();
        // Registered but silent: the idle limit of about 300 ms closes it.
        EXPECT_FALSE(co_await silent->next());

        auto unregistered = co_await TestSocket::open(registration_limited.url());
        // Three heartbeats 150 ms apart span longer than the 300 ms registration limit, so the
        // limit passes while the connection is still in use.
        for (int i = 0; i < 3; ++i) {
            // Heartbeats keep a connection from being idle, not from having to register. Once the server has
            // closed this one a write may fail, and there is nothing more to send.
            if (co_await unregistered->connection().write_binary(
                    encode_signaling_request(SignalingRequest(Heartbeat{}))))
                break;
            co_await pause_for(std::chrono::milliseconds(150));
        }
        EXPECT_FALSE(co_await unregistered->next());
    }());
}

TEST(SignalingServer, OtherPathsAreNotWebSocketEndpoints) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        // Swaps the URL's last three characters, its "/ws" path, for "/other". The handshake there
        // must fail.
        auto url = parse_websocket_url(server.url().replace(server.url().size() - 3, 3, "/other"));
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, *url, in_seconds(10));
        EXPECT_FALSE(opened);
    }());
}

TEST(SignalingServer, RandomInputNeverBringsItDown) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        // The fixed seed gives the same 300 messages each run, each 0 to 63 bytes long. About one
        // byte in eight is drawn from 0 to 7, and the others from the full byte range.
        std::mt19937 random(7);
        auto client = co_await TestSocket::open(server.url());
        for (int i = 0; i < 300; ++i) {
            Bytes bytes(random() % 64);
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 8 == 0 ? random() % 8 : random());
            co_await client->send_raw(std::move(bytes));
        }
        // After the random input the same connection can still be written to, and a new client can
        // still register.
        co_await client->send(Heartbeat{});
        auto fresh = co_await TestSocket::open(server.url());
        EXPECT_GE(co_await fresh->register_as(), 100'000'000u);
    }());
}

// Two PCs registered, with a session from `caller` to `callee` accepted by the callee.
struct AcceptedSession {
    // Both sockets are registered. The callee has accepted the session, but no candidates have
    // been sent on either side.
    std::unique_ptr<TestSocket> caller;
    std::unique_ptr<TestSocket> callee;
    std::uint64_t session = 0;
};

// Leaves the pair at the point where candidate lists are due, so tests start from that step.
asio::awaitable<AcceptedSession> accepted_session(const InProcessServer& server) {
    AcceptedSession pair;
    pair.caller = co_await TestSocket::open(server.url());
    pair.callee = co_await TestSocket::open(server.url());
    co_await pair.caller->register_as();
    const auto callee_id = co_await pair.callee->register_as();
    co_await pair.caller->send(DurezudTo{callee_id});
    pair.session = (co_await pair.caller->expect<SessionOpened>()).session;
    co_await pair.callee->expect<IncomingOffer>();
    co_await pair.callee->send(OfferAnswer{pair.session, true});
    co_return pair;
}

// count distinct IPv4 endpoints, counting up from 0x0A000000, all on port 40000. For example,
// addresses(3) differs only in the last address byte: 0, 1, 2.
std::vector<ip::udp::endpoint> addresses(std::size_t count) {
    std::vector<ip::udp::endpoint> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.emplace_back(ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i)), 40000);
    }
    return list;
}

// The PC at the other end tries every address it is handed: a long list would make it send to thousands.
TEST(SignalingServer, LongCandidateListsAreRefusedAndNotPassedOn) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await accepted_session(server);
        // 5000 addresses are refused with too_many_candidates and are not forwarded. The later
        // list of 8 is accepted and is the first one the callee sees.
        const Candidates flood{pair.session, addresses(5000)};
        co_await pair.caller->send(flood);
        EXPECT_EQ((co_await pair.caller->expect<ServerError>()).message, too_many_candidates);
        const Candidates eight{pair.session, addresses(8)};
        co_await pair.caller->send(eight);
        // The first list the callee hears of is the short one.
        EXPECT_EQ((co_await pair.callee->expect<PeerCandidates>()).candidates, eight.addrs);
    }());
}

TEST(SignalingServer, EachSideSendsItsCandidatesOncePerSession) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await accepted_session(server);
        const Candidates first{pair.session, addresses(2)};
        co_await pair.callee->send(first);
        EXPECT_EQ((co_await pair.caller->expect<PeerCandidates>()).candidates, first.addrs);
        const Candidates again{pair.session, addresses(8)};
        // Each of the three repeats is refused on its own, and none of them is passed on to the
        // caller.
        for (int i = 0; i < 3; ++i) {
            co_await pair.callee->send(again);
            EXPECT_EQ((co_await pair.callee->expect<ServerError>()).message, candidates_already_sent);
        }
        const Candidates from_caller{pair.session, addresses(1)};
        co_await pair.caller->send(from_caller);
        co_await pair.callee->expect<PeerCandidates>();
        // Nothing of the repeats reached the caller: the next event is the end of the set-up.
        EXPECT_EQ((co_await pair.caller->expect<RelayInfo>()).session, pair.session);
    }());
}

TEST(SignalingServer, NoSessionWithOneself) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        const auto id = co_await client->register_as();
        // Offering a session to one's own ID is refused, and no offer follows.
        co_await client->send(DurezudTo{id});
        EXPECT_EQ((co_await client->expect<ServerError>()).message, session_with_itself);
        // No offer came either: the next event answers the next request.
        co_await client->send(Presence{});
        co_await client->expect<Online>();
    }());
}

// Waits for the count and then asserts it, so a timeout shows up as a failed expectation.
asio::awaitable<void> until_connections(InProcessServer& server, std::size_t count) {
    auto& signaling = server.server();
    co_await until([&] { return signaling.connection_count() == count; });
    EXPECT_EQ(signaling.connection_count(), count);
}

TEST(SignalingServer, SessionsEndWhenEitherPcLeaves) {
    // Many sessions with one PC quickly, which pacing would refuse before the limit looked at here.
    signaling_server::ServerOptions options;
    // Only the DurezudTo pacing is lifted, so opening 32 sessions in a row is never refused for
    // pace.
    options.limits = unpaced_limits();
    InProcessServer server(options);
    run([&]() -> asio::awaitable<void> {
        // The caller leaves: the callee's answer finds no session.
        {
            auto pair = co_await accepted_session(server);
            // Closing the caller ends the session. Waiting for the server to see one connection
            // makes sure that has happened before the late candidates arrive.
            pair.caller.reset();
            co_await until_connections(server, 1);
            const Candidates late{pair.session, addresses(1)};
            co_await pair.callee->send(late);
            EXPECT_EQ((co_await pair.callee->expect<ServerError>()).message, unknown_session);
        }
        // The pair went out of scope, so the callee's connection closes too.
        co_await until_connections(server, 0);

        // The callee leaves: the caller's unfinished sessions no longer count against it.
        auto caller = co_await TestSocket::open(server.url());
        co_await caller->register_as();
        // Each round opens 32 unanswered sessions to a new callee, then drops it. The second
        // round's 32 openings succeed only if the first round's unfinished sessions were released
        // when their callee left.
        for (int round = 0; round < 2; ++round) {
            auto callee = co_await TestSocket::open(server.url());
            const auto callee_id = co_await callee->register_as();
            for (int i = 0; i < 32; ++i) {
                co_await caller->send(DurezudTo{callee_id});
                co_await caller->expect<SessionOpened>();
            }
            callee.reset();
            co_await until_connections(server, 1);
        }
    }());
}

TEST(SignalingServer, PresenceAnswersAtMostFiftyIds) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        const auto id = co_await client->register_as();
        // Fifty copies of the asker's own ID are still answered, and the repeats collapse into one
        // entry. The same list grown to 5000 is refused with too_many_ids.
        std::vector<std::uint64_t> ids(50, id);
        const Presence fifty{ids};
        co_await client->send(fifty);
        const std::vector<std::uint64_t> only_itself(1, id);
        EXPECT_EQ((co_await client->expect<Online>()).ids, only_itself);
        ids.resize(5000, id);
        const Presence many{ids};
        co_await client->send(many);
        EXPECT_EQ((co_await client->expect<ServerError>()).message, too_many_ids);
    }());
}

TEST(SignalingServer, PresenceIsPaced) {
    signaling_server::ServerOptions options;
    // strict allows two requests at once and refills only after an hour, so the third to fifth
    // requests are refused. quick allows one request and refills every 300 ms.
    options.limits.presence_burst = 2;
    options.limits.presence_interval = std::chrono::hours(1);
    InProcessServer strict(options);
    options.limits.presence_burst = 1;
    options.limits.presence_interval = std::chrono::milliseconds(300);
    InProcessServer quick(options);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(strict.url());
        co_await client->register_as();
        for (int i = 0; i < 2; ++i) {
            co_await client->send(Presence{});
            co_await client->expect<Online>();
        }
        for (int i = 0; i < 3; ++i) {
            co_await client->send(Presence{});
            EXPECT_EQ((co_await client->expect<ServerError>()).message, presence_too_often);
        }

        // One more request is earned per interval.
        auto patient = co_await TestSocket::open(quick.url());
        co_await patient->register_as();
        for (int i = 0; i < 3; ++i) {
            co_await patient->send(Presence{});
            co_await patient->expect<Online>();
            // 700 ms is more than two 300 ms intervals, so each next request has earned its place.
            co_await pause_for(std::chrono::milliseconds(700));
        }
    }());
}

TEST(SignalingServer, OneAddressCannotTakeEveryPlace) {
    signaling_server::ServerOptions options;
    options.limits.max_connections_per_address = 3;
    InProcessServer server(options);
    run([&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<TestSocket>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(co_await TestSocket::open(server.url()));
            co_await held.back()->register_as();
        }
        const auto url = *parse_websocket_url(server.url());
        auto refused = co_await WebSocketClient::open(co_await asio::this_coro::executor, url, in_seconds(10));
        EXPECT_FALSE(refused);
        // A place comes free when a connection ends.
        held.pop_back();
        co_await until_connections(server, 2);
        auto admitted = co_await TestSocket::open(server.url());
        EXPECT_GE(co_await admitted->register_as(), 100'000'000u);
    }());
}

TEST(ConnectionTally, CountsPerIpv4AddressAndPerIpv6Network) {
    auto tally = std::make_shared<signaling_server::ConnectionTally>(6, 2);
    auto admit = [&](const char* address) { return tally->admit(ip::make_address(address)); };
    auto v4_first = admit("192.0.2.1");
    auto v4_second = admit("192.0.2.1");
    EXPECT_TRUE(v4_first && v4_second);
    EXPECT_FALSE(admit("192.0.2.1"));
    EXPECT_FALSE(admit("::ffff:192.0.2.1"));  // the same host, written as IPv6
    auto other_v4 = admit("192.0.2.2");
    EXPECT_TRUE(other_v4);
    // One /64 is one host's.
    auto v6_first = admit("2001:db8::1");
    // 2001:db8::1 and 2001:db8::ffff:2 share the same first 64 bits, so 2001:db8::3 is the third
    // in that network. 2001:db8:0:1::1 lies in the next /64 and is counted apart.
    auto v6_second = admit("2001:db8::ffff:2");
    EXPECT_TRUE(v6_first && v6_second);
    EXPECT_FALSE(admit("2001:db8::3"));
    auto next_network = admit("2001:db8:0:1::1");
    EXPECT_TRUE(next_network);
    EXPECT_EQ(tally->total(), 6u);
    EXPECT_FALSE(admit("198.51.100.1"));  // the server is full
    v4_first.reset();
    EXPECT_EQ(tally->total(), 5u);
    EXPECT_TRUE(admit("192.0.2.1"));
}

// The local and remote ports of every connected TCP socket of this process.
std::vector<std::pair<std::uint16_t, int>> connected_sockets_with_nodelay() {
    // Each pair is a local port and that socket's TCP_NODELAY value. Descriptors that are not IPv4
    // sockets fail getsockname or the family check, and sockets with no peer (listening ones) fail
    // getpeername, so both kinds are skipped.
    std::vector<std::pair<std::uint16_t, int>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.ss_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        int nodelay = -1;
        socklen_t size = sizeof nodelay;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) != 0) continue;
        found.emplace_back(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port), nodelay);
    }
    return found;
}

TEST(SignalingServer, AcceptedSocketsSendWithoutDelay) {
    InProcessServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(server.url());
        co_await client->register_as();
        // The server's accepted socket has the listening port as its local port, while the
        // client's end has some other local port. With one client, exactly one socket must match,
        // and it must have TCP_NODELAY set.
        const auto port = server.server().local_address().port();
        int seen = 0;
        for (const auto& [local_port, nodelay] : connected_sockets_with_nodelay()) {
            if (local_port != port) continue;  // not the server's end
            ++seen;
            EXPECT_NE(nodelay, 0);
        }
        EXPECT_EQ(seen, 1);
    }());
}

}  // namespace
}  // namespace brivel::signaling::test
