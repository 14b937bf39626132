/*
 * Tests the presence pass: after `ensure_signaling` has connected, `presence_pass` sends one
 * `Presence` request for at most the first fifty saved places and returns the set of online IDs
 * the server names. It returns `nullopt` when there are no places, no connection, no answer within
 * `presence_wait`, or after the server answers "malformed message"; that last answer also sets the
 * connection's `presence_unsupported` flag, so later passes on it send nothing until a new
 * connection replaces it. The scripted server here answers `Presence` through a test function and
 * handles every other request with `register_only`. The last test runs `presence_task` against the
 * in-process server and polls `online_peers` in the state until an answer is written there.
 */
#include "brivel/app/signaling/presence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "fake_signaling_server.hpp"
#include "test_app_state.hpp"

namespace brivel::signaling::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using IdSet = std::set<std::uint64_t>;

// Registers, and answers `Presence` by the given function.
FakeSignalingServer::Script answering_presence(std::function<FakeReply(const Presence&, int)> answer) {
    // A `Presence` request goes to the test's function; anything else, or no request at all, falls
    // to `register_only`, so the client can still register first.
    return [answer](const std::optional<SignalingRequest>& request, int connection) {
        if (request) {
            if (const auto* presence = std::get_if<Presence>(&*request)) return answer(*presence, connection);
        }
        return register_only(request);
    };
}

// The `Presence` requests the server received, in the order they came.
std::vector<Presence> presence_requests(const FakeSignalingServer& server) {
    std::vector<Presence> asked;
    for (const auto& request : server.requests()) {
        if (const auto* presence = std::get_if<Presence>(&request)) asked.push_back(*presence);
    }
    return asked;
}

// Connects, then runs `passes` presence passes.
asio::awaitable<std::vector<app::OnlinePeers>> connect_and_pass(app::AppState& state, app::SignalingApp signaling_app,
                                                                int passes) {
    // The connection is made first, so every pass below runs on this same connection, one after
    // another.
    auto client = co_await app::ensure_signaling(state, signaling_app);
    EXPECT_TRUE(client);
    std::vector<app::OnlinePeers> results;
    for (int i = 0; i < passes; ++i) results.push_back(co_await app::presence_pass(state, signaling_app.timings));
    co_return results;
}

TEST(Presence, NoPlacesMeansNoAnswerAndNoRequest) {
    // The answer is ready, but with no places the pass must return `nullopt` rather than an empty
    // set, without sending anything.
    FakeSignalingServer server(answering_presence([](const Presence&, int) { return FakeReply{}.send(Online{}); }));
    TestAppState app_state(server.url());
    auto results = run(connect_and_pass(app_state.state(), quick_signaling_app(), 1));
    EXPECT_EQ(results.at(0), std::nullopt);
    EXPECT_TRUE(presence_requests(server).empty());
}

TEST(Presence, AsksForTheFirstFiftyAndTakesEveryIdOfTheAnswer) {
    FakeSignalingServer server(answering_presence([](const Presence& asked, int) {
        Online online;
        // The answer repeats the first ID, names the 51st place, which was not asked for, and an
        // ID that is no place at all; all are taken, and the duplicate collapses, leaving three
        // IDs.
        online.ids = {asked.ids.front(), 100'000'051, 999'000'999, asked.ids.front()};
        return FakeReply{}.send(online);
    }));
    TestAppState app_state(server.url());
    // 51 places numbered from 100'000'001, one more than a request carries, so the request must
    // stop at 100'000'050.
    app_state.set_places(51, 100'000'001);
    auto results = run(connect_and_pass(app_state.state(), quick_signaling_app(), 1));
    EXPECT_EQ(results.at(0), IdSet({100'000'001, 100'000'051, 999'000'999}));
    auto asked = presence_requests(server);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].ids.size(), 50u);
    EXPECT_EQ(asked[0].ids.front(), 100'000'001u);
    EXPECT_EQ(asked[0].ids.back(), 100'000'050u);
}

TEST(Presence, MalformedMessageStopsAskingUntilTheNextConnection) {
    FakeSignalingServer server(
        answering_presence([](const Presence&, int) { return FakeReply{}.send(ServerError{"malformed message"}); }));
    TestAppState app_state(server.url());
    app_state.set_places(1);
    auto& state = app_state.state();
    const auto signaling_app = quick_signaling_app();
    auto results = run(connect_and_pass(state, signaling_app, 2));
    EXPECT_EQ(results.at(0), std::nullopt);
    EXPECT_EQ(results.at(1), std::nullopt);
    // The second pass sent nothing: the "malformed message" answer made presence unsupported on
    // this connection.
    EXPECT_EQ(presence_requests(server).size(), 1u);
    auto client = app::current_signaling_connection(state);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->presence_unsupported().load());

    // A dead connection makes the next `ensure_signaling` open a new one, whose flag starts clear,
    // so presence is asked for again.
    client->mark_dead();
    run(connect_and_pass(state, signaling_app, 1));
    EXPECT_EQ(presence_requests(server).size(), 2u);
}

TEST(Presence, OtherServerErrorsAreIgnoredWhileWaiting) {
    FakeSignalingServer server(answering_presence([](const Presence& asked, int) {
        // The error and the unrelated `SessionOpened` come first; the pass must skip both and take
        // the `Online` behind them as its answer.
        return FakeReply{}.send(ServerError{"busy"}).send(SessionOpened{1, 2}).send(Online{asked.ids});
    }));
    TestAppState app_state(server.url());
    app_state.set_places(2);
    auto results = run(connect_and_pass(app_state.state(), quick_signaling_app(), 1));
    EXPECT_EQ(results.at(0), IdSet({100'000'001, 100'000'002}));
}

TEST(Presence, NoAnswerInTimeIsNoAnswer) {
    FakeSignalingServer server(answering_presence([](const Presence&, int) { return FakeReply{}; }));
    TestAppState app_state(server.url());
    app_state.set_places(1);
    auto signaling_app = quick_signaling_app();
    // The script never answers, so the pass ends after this wait with no answer.
    signaling_app.timings.presence_wait = std::chrono::milliseconds(500);
    auto results = run(connect_and_pass(app_state.state(), signaling_app, 1));
    EXPECT_EQ(results.at(0), std::nullopt);
}

TEST(Presence, WithoutAConnectionThereIsNoAnswerAndNoWait) {
    // Nothing listens at this address, and no `ensure_signaling` call is made, so the pass has no
    // connection to use.
    TestAppState app_state("ws://127.0.0.1:9/ws");
    app_state.set_places(1);
    auto& state = app_state.state();
    auto result = run(app::presence_pass(state, quick_signaling_app().timings));
    EXPECT_EQ(result, std::nullopt);
    // While the test holds the connection slot's lock, the pass must still return at once with
    // `nullopt` instead of waiting for the lock.
    auto attempt = state.signaling.lock.try_lock();
    EXPECT_EQ(run(app::presence_pass(state, quick_signaling_app().timings)), std::nullopt);
}

// Polls the state until presence has written an answer.
asio::awaitable<void> until_online_known(app::AppState& state) {
    // The deadline bounds the poll, so a presence task that never answers cannot hang the test.
    const auto deadline = in_seconds(5);
    while (!*state.online_peers.lock_anyway() && std::chrono::steady_clock::now() < deadline)
        co_await pause_for(std::chrono::milliseconds(10));
}

asio::awaitable<void> connect_then_run_presence(app::AppState& state, TestAppState& app_state,
                                                app::SignalingApp signaling_app) {
    auto client = co_await app::ensure_signaling(state, signaling_app);
    EXPECT_TRUE(client);
    if (!client) co_return;
    // The places are set after registering and start at this PC's own ID, so of the two places the
    // in-process server can report exactly one online, the size the test expects.
    app_state.set_places(2, (*client)->id());
    // The task runs until the answer is there, and is dropped then.
    co_await (app::presence_task(state, signaling_app.timings) || until_online_known(state));
}

TEST(Presence, TaskKeepsTheAnswerInTheState) {
    InProcessServer server;
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    auto signaling_app = quick_signaling_app();
    // A short pause between passes, so the task reaches its answer quickly.
    signaling_app.timings.presence_pause = std::chrono::milliseconds(20);
    run(connect_then_run_presence(state, app_state, signaling_app));
    // Copied out under the lock; the value is optional, and set only once presence has answered.
    const auto online = *state.online_peers.lock_anyway();
    ASSERT_TRUE(online.has_value());
    EXPECT_EQ(online->size(), 1u);
}

}  // namespace
}  // namespace brivel::signaling::test
