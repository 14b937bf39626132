/*
 * Tests how the application keeps its one signaling connection. `ensure_signaling` connects,
 * registers and stores the device ID in the secret store, sends a stored ID back as `known_id`,
 * and shares one attempt between concurrent callers through the state's signaling lock. The tests
 * cover each failure kind with its text, dead connections (silence, failed writes or pings,
 * closes) that make the next call connect anew, the heartbeat and event subscription, name
 * resolution through a scripted or the system resolver, and the supervisor task's warnings and
 * retry schedule. `ScriptedWriter` and `client_over` build a client with no server, so send and
 * ping failures can be forced directly.
 */
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/log/log.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "fake_signaling_server.hpp"
#include "test_app_state.hpp"

namespace brivel::signaling::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using app::SignalingError;

using EnsureResult = std::expected<std::shared_ptr<app::SignalingClient>, SignalingError>;

// A coroutine of its own, so a call can be handed to `run` or combined with `&&`.
asio::awaitable<EnsureResult> ensure(app::AppState& state, const app::SignalingApp& signaling_app) {
    co_return co_await app::ensure_signaling(state, signaling_app);
}

// Waits until the client is dead, for at most `limit` (scaled by `test::ready_limit`).
asio::awaitable<bool> until_dead(std::shared_ptr<app::SignalingClient> client, std::chrono::seconds limit) {
    // Polls every 20 ms until the client is dead or the scaled deadline passes; the result is
    // whether it died, so `false` means the limit ran out.
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(limit);
    while (client->alive() && std::chrono::steady_clock::now() < deadline) {
        co_await pause_for(std::chrono::milliseconds(20));
    }
    co_return !client->alive();
}

// The `known_id` of each `Register` the server received, in order; `nullopt` means the client sent
// no ID.
std::vector<std::optional<std::uint64_t>> registered_ids_sent(const FakeSignalingServer& server) {
    std::vector<std::optional<std::uint64_t>> ids;
    for (const auto& request : server.requests()) {
        if (const auto* reg = std::get_if<Register>(&request)) ids.push_back(reg->known_id);
    }
    return ids;
}

TEST(SignalingClient, FirstRegistrationStoresTheIdAndTheNextConnectionSendsItBack) {
    FakeSignalingServer server([](const auto& request, int) { return register_only(request, 555'000'111); });
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    const auto signaling_app = quick_signaling_app();
    ASSERT_EQ(security::stored_device_id(state.secrets), std::nullopt);

    // With nothing stored, the first `Register` carries no ID; the server's 555'000'111 is then
    // written to the secret store.
    auto first = run(ensure(state, signaling_app));
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ((*first)->id(), 555'000'111u);
    EXPECT_EQ(security::stored_device_id(state.secrets), 555'000'111u);

    (*first)->mark_dead();
    // The first client is dead, so this call connects anew and sends the stored ID back, giving
    // the expected list `{nullopt, 555'000'111}`.
    auto second = run(ensure(state, signaling_app));
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_NE(*second, *first);
    const std::vector<std::optional<std::uint64_t>> expected = {std::nullopt, 555'000'111u};
    EXPECT_EQ(registered_ids_sent(server), expected);
}

TEST(SignalingClient, AnotherIdFromTheServerOverwritesTheStoredOne) {
    FakeSignalingServer server([](const auto& request, int) {
        FakeReply reply;
        if (request && std::holds_alternative<Register>(*request)) reply.send(Registered{777'888'999});
        return reply;
    });
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    // The stored ID is kept as text; it is sent in the `Register`, and the server's different
    // answer then replaces it.
    ASSERT_TRUE(platform::save_secret(state.secrets, security::device_id_key, "123456789"));
    auto client = run(ensure(state, quick_signaling_app()));
    ASSERT_TRUE(client);
    EXPECT_EQ(security::stored_device_id(state.secrets), 777'888'999u);
    EXPECT_EQ(registered_ids_sent(server), std::vector<std::optional<std::uint64_t>>{123'456'789u});
}

asio::awaitable<std::pair<EnsureResult, EnsureResult>> ensure_twice(app::AppState& state,
                                                                    const app::SignalingApp& signaling_app) {
    // `&&` runs both calls at once and waits for both results.
    auto both = co_await (ensure(state, signaling_app) && ensure(state, signaling_app));
    co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

TEST(SignalingClient, TwoConcurrentCallersShareOneNewConnection) {
    InProcessServer server;
    TestAppState app_state(server.url());
    auto [first, second] = run(ensure_twice(app_state.state(), quick_signaling_app()));
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(*first, *second);
    // The second caller waited for the first attempt and took its client, so the server saw a
    // single connection.
    EXPECT_EQ(server.server().connection_count(), 1u);
}

TEST(SignalingClient, CurrentConnectionIsNoneWhileAnAttemptHoldsTheSlot) {
    InProcessServer server;
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    EXPECT_EQ(app::current_signaling_connection(state), nullptr);
    auto client = run(ensure(state, quick_signaling_app()));
    ASSERT_TRUE(client);
    EXPECT_EQ(app::current_signaling_connection(state), *client);
    {
        // The test takes the slot the way an attempt would; until the block ends and releases it,
        // no connection counts as current, even a live one.
        auto attempt = state.signaling.lock.try_lock();
        ASSERT_TRUE(attempt.owns_lock());
        EXPECT_EQ(app::current_signaling_connection(state), nullptr);
    }
    (*client)->mark_dead();
    // A connection marked dead is no longer current.
    EXPECT_EQ(app::current_signaling_connection(state), nullptr);
}

struct FailureCase {
    const char* name;
    FakeSignalingServer::Script script;
    SignalingError::Kind kind;
    std::string text;
    // The connect limit when running out of it is the case; else the quick one, which every answer beats.
    std::optional<std::chrono::milliseconds> connect_limit = std::nullopt;
};

class RegistrationFailure : public testing::TestWithParam<FailureCase> {};

// Beyond the error itself, a failed registration must leave no client in the slot and no device ID
// in the secret store.
TEST_P(RegistrationFailure, FailsWithItsTextAndLeavesTheSlotAsItWas) {
    FakeSignalingServer server(GetParam().script);
    TestAppState app_state(server.url());
    auto signaling_app = quick_signaling_app();
    // Only the time-out case sets its own limit; the other cases keep the quick one, which their
    // answers beat.
    if (GetParam().connect_limit) signaling_app.timings.connect_limit = *GetParam().connect_limit;
    auto result = run(ensure(app_state.state(), signaling_app));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GetParam().kind);
    EXPECT_EQ(result.error().full_text(), GetParam().text);
    EXPECT_EQ(app_state.state().signaling.client, nullptr);
    EXPECT_EQ(security::stored_device_id(app_state.state().secrets), std::nullopt);
}

// Each case is one way registration can fail, and its name becomes the instance's name in test
// output; the time-out case shortens the connect limit to 500 ms so it fails quickly.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFailure,
    testing::Values(FailureCase{"ServerError", [](const auto&, int) { return FakeReply{}.send(ServerError{"banned"}); },
                                SignalingError::Kind::RefusedRegistration,
                                "signaling error during registration: banned"},
                    FailureCase{"Closed", [](const auto&, int) { return FakeReply{.close = true}; },
                                SignalingError::Kind::ClosedDuringRegistration,
                                "signaling connection closed during registration"},
                    FailureCase{"Undecodable",
                                [](const auto&, int) {
                                    FakeReply reply;
                                    // A one-byte message the client cannot decode; the expected
                                    // text is the decoder's own.
                                    reply.messages.push_back({0x07});
                                    return reply;
                                },
                                SignalingError::Kind::Undecodable, "unknown variant tag 7"},
                    FailureCase{"NoAnswerInTime", [](const auto&, int) { return FakeReply{.fall_silent = true}; },
                                SignalingError::Kind::TimedOut, "timed out connecting to the server",
                                std::chrono::milliseconds(500)}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An empty address is an error while connecting; no other address is tried in its place.
TEST(SignalingClient, EmptyAddressFailsWithoutFallingBackToTheBuiltInOne) {
    TestAppState app_state("");
    auto result = run(ensure(app_state.state(), quick_signaling_app()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignalingError::Kind::Connecting);
    EXPECT_TRUE(result.error().full_text().starts_with("connecting to signaling server: "))
        << result.error().full_text();
}

TEST(SignalingClient, RefusedConnectionIsAConnectingError) {
    TestAppState app_state("ws://127.0.0.1:9/ws");
    auto result = run(ensure(app_state.state(), quick_signaling_app()));
    ASSERT_FALSE(result);
    // The short display text leaves out the cause, which is kept as the error's source.
    EXPECT_EQ(result.error().display(), "connecting to signaling server");
    EXPECT_TRUE(result.error().source().has_value());
}

TEST(SignalingClient, OffersStartReceiveTasksOnlyAfterRegistration) {
    FakeSignalingServer server([](const auto& request, int) {
        FakeReply reply;
        if (request && std::holds_alternative<Register>(*request)) {
            // The first offer comes before `Registered` and must not start a receive task; only
            // session 2, which comes after it, may reach the callback.
            reply.send(IncomingOffer{1, 111'111'111}).send(Registered{123'123'123}).send(IncomingOffer{2, 222'222'222});
        }
        return reply;
    });
    TestAppState app_state(server.url());
    // The list and its mutex are shared with the callback through pointers, and the callback and
    // the test both take the mutex before touching the list.
    auto offers = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto signaling_app = quick_signaling_app([offers, mutex](std::uint64_t session, std::uint64_t from) {
        std::lock_guard lock(*mutex);
        offers->emplace_back(session, from);
    });
    auto result = run([&]() -> asio::awaitable<EnsureResult> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        // Waits up to five seconds for the first offer to be recorded, polling every 10 ms.
        const auto deadline = in_seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(*mutex);
                if (!offers->empty()) break;
            }
            co_await pause_for(std::chrono::milliseconds(10));
        }
        co_return client;
    }());
    ASSERT_TRUE(result);
    std::lock_guard lock(*mutex);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{2, 222'222'222}};
    EXPECT_EQ(*offers, expected);
}

TEST(SignalingClient, SilentServerMakesTheConnectionDeadAndTheNextCallConnectsAnew) {
    FakeSignalingServer server([](const auto& request, int) {
        auto reply = register_only(request);
        reply.fall_silent = true;
        return reply;
    });
    TestAppState app_state(server.url());
    auto signaling_app = quick_signaling_app();
    // After registering the server goes silent; after 300 ms without hearing anything the reader
    // gives the connection up.
    signaling_app.timings.reader_silence = std::chrono::milliseconds(300);
    auto& state = app_state.state();
    run([&]() -> asio::awaitable<void> {
        auto first = co_await app::ensure_signaling(state, signaling_app);
        EXPECT_TRUE(first);
        if (!first) co_return;
        EXPECT_TRUE(co_await until_dead(*first, std::chrono::seconds(10)));
        auto second = co_await app::ensure_signaling(state, signaling_app);
        EXPECT_TRUE(second);
        if (second) {
            EXPECT_NE(*second, *first);
        }
    }());
    // One connection for the first client and one for the reconnect.
    EXPECT_EQ(server.connections(), 2);
}

TEST(SignalingClient, HeartbeatGoesAtOnceAndEventsReachSubscribers) {
    FakeSignalingServer server([](const auto& request, int) {
        auto reply = register_only(request);
        if (request && std::holds_alternative<Heartbeat>(*request)) reply.send(Online{{5}});
        return reply;
    });
    TestAppState app_state(server.url());
    auto signaling_app = quick_signaling_app();
    run([&]() -> asio::awaitable<void> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        EXPECT_TRUE(client);
        if (!client) co_return;
        // The subscription is taken before the heartbeat goes, so the `Online` answer comes after
        // it.
        auto events = app::subscribe(**client);
        const SignalingRequest heartbeat = Heartbeat{};
        EXPECT_TRUE(co_await app::signaling_send(**client, heartbeat));
        auto event = co_await events.recv();
        EXPECT_TRUE(event && std::holds_alternative<Online>(*event));
    }());
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // The first request is the `Register`; the heartbeat sent by hand must come right after it.
    EXPECT_TRUE(std::holds_alternative<Heartbeat>(requests[1]));
}

TEST(SignalingClient, FailedSendMarksTheClientDead) {
    FakeSignalingServer server([](const auto& request, int) {
        auto reply = register_only(request);
        if (request && std::holds_alternative<Heartbeat>(*request)) reply.close = true;
        return reply;
    });
    TestAppState app_state(server.url());
    auto signaling_app = quick_signaling_app();
    // With an hour's period, no periodic heartbeat falls within the test.
    signaling_app.timings.heartbeat_period = std::chrono::hours(1);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        EXPECT_TRUE(client);
        if (!client) co_return;
        // The server closes on a heartbeat; once the client is dead, a send must fail and must not
        // bring it back to life.
        EXPECT_TRUE(co_await until_dead(*client, std::chrono::seconds(10)));
        const SignalingRequest presence = Presence{};
        auto sent = co_await app::signaling_send(**client, presence);
        EXPECT_FALSE(sent);
        EXPECT_FALSE((*client)->alive());
    }());
}

// A PC whose heartbeat write failed reconnects at once, before the server may have seen its old connection
// end: it must get its own ID back, or every saved place pointing at it is lost. The server keeps an ID for a
// connection that still answers, so the client must not leave the connection it gave up answering.
TEST(SignalingClient, ReconnectWhileTheServerStillHoldsTheOldConnectionKeepsTheId) {
    InProcessServer server;
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    auto signaling_app = quick_signaling_app();
    signaling_app.timings.heartbeat_period = std::chrono::hours(1);
    run([&]() -> asio::awaitable<void> {
        auto first = co_await app::ensure_signaling(state, signaling_app);
        EXPECT_TRUE(first);
        if (!first) co_return;
        const auto id = (*first)->id();
        EXPECT_EQ(security::stored_device_id(state.secrets), id);
        // Three rounds of giving up the current connection and reconnecting; each round must keep
        // the first ID, both on the new client and in the secret store.
        for (int round = 0; round < 3; ++round) {
            auto old = app::current_signaling_connection(state);
            EXPECT_NE(old, nullptr);
            if (!old) co_return;
            old->mark_dead();  // what a failed write does
            auto again = co_await app::ensure_signaling(state, signaling_app);
            EXPECT_TRUE(again);
            if (!again) co_return;
            EXPECT_NE(*again, old);
            EXPECT_EQ((*again)->id(), id);
            EXPECT_EQ(security::stored_device_id(state.secrets), id);
        }
        // The server closed the older connections: one is left.
        const auto deadline = in_seconds(5);
        // The server closes the older connections on its own time, so the count is polled for up
        // to five seconds.
        while (server.server().connection_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            co_await pause_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(server.server().connection_count(), 1u);
        EXPECT_EQ(server.server().registered_count(), 1u);
    }());
}

// A resolver that never answers, though it lets a caller stop waiting, as the system's one run on a thread of
// its own does.
signaling::NameResolver stalled_resolver() {
    return [](std::string,
              std::string) -> asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> {
        // A 24-hour timer stands for a lookup that never ends; being an asio wait, it lets the
        // caller stop waiting.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(asio::use_awaitable);
        co_return std::unexpected(std::string("woke up"));
    };
}

signaling::NameResolver failing_resolver() {
    return [](std::string,
              std::string) -> asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> {
        // Fails at once; the test checks that this text is carried into the connecting error.
        co_return std::unexpected(std::string("Name or service not known"));
    };
}

TEST(SignalingClient, AResolverThatNeverAnswersHoldsTheSlotNoLongerThanTheConnectLimit) {
    TestAppState app_state("ws://signaling.invalid:9/ws");
    auto signaling_app = quick_signaling_app();
    // A 500 ms limit: both callers must fail within it, the second only after the first has let go
    // of the slot.
    signaling_app.timings.connect_limit = std::chrono::milliseconds(500);
    signaling_app.resolve_name = stalled_resolver();
    // Two callers: the second waits for the slot behind the first, then makes its own attempt.
    auto outcome = run([&]() -> asio::awaitable<std::optional<std::pair<EnsureResult, EnsureResult>>> {
        // The 10-second bound catches a hold past the limit: if it wins, index 1 is returned and
        // the test fails with the message below.
        auto first = co_await (ensure_twice(app_state.state(), signaling_app) ||
                               pause_for(brivel::test::ready_limit(std::chrono::seconds(10))));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    }());
    ASSERT_TRUE(outcome) << "ensure_signaling was held past its limit";
    // Each caller gets the time-out error, the one that waited as well as the one that connected
    // first.
    for (const auto* result : {&outcome->first, &outcome->second}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind(), SignalingError::Kind::TimedOut);
        EXPECT_EQ(result->error().full_text(), "timed out connecting to the server");
    }
}

TEST(SignalingClient, AFailedLookupIsAConnectingErrorWithTheResolversText) {
    TestAppState app_state("ws://signaling.invalid:9/ws");
    auto signaling_app = quick_signaling_app();
    signaling_app.resolve_name = failing_resolver();
    auto result = run(ensure(app_state.state(), signaling_app));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "connecting to signaling server: Name or service not known");
}

TEST(SignalingClient, TheSystemResolverFindsLocalhost) {
    InProcessServer server;
    // The URL names "localhost" and the in-process server's port, so the system resolver must turn
    // the name into an address.
    const auto port = server.server().local_address().port();
    TestAppState app_state(fmt::format("ws://localhost:{}/ws", port));
    auto result = run(ensure(app_state.state(), quick_signaling_app()));
    ASSERT_TRUE(result) << result.error().full_text();
    // An ID of at least 100'000'000 shows registration completed with an ID issued by the server.
    EXPECT_GE((*result)->id(), 100'000'000u);
}

// A writer half whose writes and pings succeed or fail as told; nothing is ever read from it.
class ScriptedWriter final : public WebSocketClient {
public:
    // Writes and pings only count and return the error chosen here, on a strand of the test's own
    // `io_context`.
    ScriptedWriter(bool writes_fail, bool pings_fail)
        : strand_(asio::make_strand(test_io().get_executor())), writes_fail_(writes_fail), pings_fail_(pings_fail) {}

    asio::awaitable<void> clear_deadline() override { co_return; }
    asio::awaitable<boost::system::error_code> write_binary(std::vector<std::uint8_t>) override {
        ++writes;
        co_return writes_fail_ ? make_error_code(asio::error::broken_pipe) : boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> ping() override {
        ++pings;
        co_return pings_fail_ ? make_error_code(asio::error::network_down) : boost::system::error_code{};
    }
    // Reads always fail, so nothing is ever read through this writer.
    asio::awaitable<std::expected<WebSocketMessage, boost::system::error_code>> read() override {
        co_return std::unexpected(make_error_code(asio::error::operation_not_supported));
    }
    void on_control_frame(std::function<void()>) override {}
    void close() override {}
    const Strand& strand() const override { return strand_; }

    int writes = 0;
    int pings = 0;

private:
    Strand strand_;
    bool writes_fail_;
    bool pings_fail_;
};

std::shared_ptr<app::SignalingClient> client_over(std::shared_ptr<ScriptedWriter> writer) {
    // Builds a client straight from its parts, with a fresh event channel, a shared flag set to
    // true and a fixed ID, so no connection or registration takes place.
    return std::make_shared<app::SignalingClient>(
        app::SignalingParts{std::move(writer), app::SignalingEventSender(app::signaling_event_capacity),
                            std::make_shared<std::atomic<bool>>(true), 123'456'789});
}

// The reader may go on for a long time after a write has failed (a connection that still delivers but no
// longer takes anything): the failure alone must make the client dead, so that the next caller reconnects.
TEST(SignalingClient, AFailedWriteOrPingMakesTheClientDeadAtOnce) {
    run([]() -> asio::awaitable<void> {
        auto client = client_over(std::make_shared<ScriptedWriter>(true, false));
        const SignalingRequest heartbeat = Heartbeat{};
        // A writer whose writes fail: the send reports failure and the client is dead at once.
        EXPECT_FALSE(co_await app::signaling_send(*client, heartbeat));
        EXPECT_FALSE(client->alive());

        client = client_over(std::make_shared<ScriptedWriter>(false, true));
        // With pings failing but writes working, a send succeeds and leaves the client alive; only
        // the ping below kills it.
        EXPECT_TRUE(co_await app::signaling_send(*client, heartbeat));
        EXPECT_TRUE(client->alive());
        EXPECT_FALSE(co_await app::signaling_ping(*client));
        EXPECT_FALSE(client->alive());
    }());
}

TEST(SignalingClient, HeartbeatWhosePingFailsEndsTheClient) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    auto writer = std::make_shared<ScriptedWriter>(false, true);
    auto client = client_over(writer);
    run([&]() -> asio::awaitable<void> {
        // The heartbeat ends at its next check once the ping has failed.
        co_await (app::signaling_heartbeat_task(client, std::chrono::milliseconds(50)) ||
                  pause_for(brivel::test::ready_limit(std::chrono::seconds(3))));
    }());
    EXPECT_FALSE(client->alive());
    // One heartbeat write, then one ping; once the ping fails the task stops, so neither count
    // goes higher.
    EXPECT_EQ(writer->writes, 1);
    EXPECT_EQ(writer->pings, 1);
    // Tasks of earlier tests may still be logging: only this writer's failure counts.
    const auto ping_failure = make_error_code(asio::error::network_down).message();
    int warnings = 0;
    for (auto& record : sink->records()) {
        // The record must match the message, the exact target and a single field holding the
        // ping's error.
        if (record.message == "heartbeat failed" && record.target == "brivel_durezud_lib::state" &&
            record.fields.size() == 1 && record.fields[0].value == ping_failure) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
}

// A server that sends nothing on its own but answers pings: the pongs to the heartbeat's pings are all the
// reader hears, and they keep the connection from being given up as silent for twice its silence limit. A
// machine that stalls the test is silence to the reader too, so the limit outlasts a stall of seconds.
TEST(SignalingClient, HeartbeatPingsKeepAQuietConnectionAlive) {
    FakeSignalingServer server([](const auto& request, int) { return register_only(request); });
    TestAppState app_state(server.url());
    const auto silence = brivel::test::ready_limit(std::chrono::seconds(5));
    auto signaling_app = quick_signaling_app();
    // Fifteen heartbeats per silence limit; with the unscaled five seconds that is a ping every
    // 333 ms.
    signaling_app.timings.heartbeat_period = silence / 15;
    signaling_app.timings.reader_silence = silence;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        EXPECT_TRUE(client);
        if (!client) co_return;
        // Waiting twice the silence limit would have ended a connection that heard nothing at all.
        co_await pause_for(2 * silence);
        EXPECT_TRUE((*client)->alive());
    }());
    // The connection was never replaced.
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace brivel::signaling::test

namespace brivel::signaling::test {
namespace {

// The supervisor's retry warnings in the order they were logged.
std::vector<log::Record> supervisor_warnings(const log::MemorySink& sink) {
    std::vector<log::Record> warnings;
    for (auto& record : sink.records()) {
        if (record.message == "server unavailable, will retry") warnings.push_back(std::move(record));
    }
    return warnings;
}

// Runs the supervisor until its first pass, which runs at once, has warned; the next pass would come an hour
// later.
asio::awaitable<void> one_supervisor_pass(app::AppState& state, app::SignalingApp signaling_app,
                                          const log::MemorySink& sink) {
    // An hour's pause, so only the first pass, which runs at once, takes place within the test.
    signaling_app.timings.supervisor_pause = std::chrono::hours(1);
    // Polls the sink every 10 ms until the first warning appears.
    auto warned = [&]() -> asio::awaitable<void> {
        while (supervisor_warnings(sink).empty()) co_await pause_for(std::chrono::milliseconds(10));
    };
    // Whichever ends first stops the rest: normally the poll after the warning; the supervisor
    // task itself never ends here, and the 10-second bound stops a test that never warns.
    co_await (app::signaling_supervisor_task(state, signaling_app) || warned() ||
              pause_for(brivel::test::ready_limit(std::chrono::seconds(10))));
}

TEST(SignalingSupervisor, WarnsWithTheWholeErrorAndRetries) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    // An empty address makes the supervisor's connection attempt fail in its first pass.
    TestAppState app_state("");
    run(one_supervisor_pass(app_state.state(), quick_signaling_app(), *sink));
    const auto warnings = supervisor_warnings(*sink);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    // The warning carries this exact target and one field named "error" holding the whole error
    // text, cause included.
    EXPECT_EQ(warnings[0].target, "brivel_durezud_lib");
    ASSERT_EQ(warnings[0].fields.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].name, "error");
    EXPECT_TRUE(warnings[0].fields[0].value.starts_with("connecting to signaling server: "))
        << warnings[0].fields[0].value;
}

}  // namespace
}  // namespace brivel::signaling::test

namespace brivel::signaling::test {
namespace {

// A PC whose stored ID another connected PC holds (its data folder was copied, say): every refusal is warned
// with the server's reason, the next pass comes after the supervisor's pause, never sooner, with the same
// ID, and once the other PC is gone the ID is this PC's again.
TEST(SignalingSupervisor, RefusedIdIsWarnedWithTheReasonAndAskedForAgainOnSchedule) {
    constexpr std::uint64_t own_id = 555'000'111;
    constexpr int refusals = 3;
    FakeSignalingServer server([](const std::optional<SignalingRequest>& request, int connection) {
        // Connections 1 to 3 are refused with the ID-in-use reason; the fourth registers normally,
        // matching `refusals + 1` connections below.
        if (connection <= refusals) return FakeReply{}.send(ServerError{std::string(id_in_use_text)});
        return register_only(request);
    });
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    ASSERT_TRUE(platform::save_secret(state.secrets, security::device_id_key, std::to_string(own_id)));
    auto signaling_app = quick_signaling_app();
    // With a 300 ms pause, three refusals mean at least 900 ms before the fourth pass, which the
    // elapsed-time check below confirms.
    signaling_app.timings.supervisor_pause = std::chrono::milliseconds(300);

    const auto start = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        // Polls until a registered connection is current.
        auto registered = [&]() -> asio::awaitable<void> {
            while (app::current_signaling_connection(state) == nullptr)
                co_await pause_for(std::chrono::milliseconds(10));
        };
        co_await (app::signaling_supervisor_task(state, signaling_app) || registered() ||
                  pause_for(brivel::test::ready_limit(std::chrono::seconds(15))));
    }());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const auto client = app::current_signaling_connection(state);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->id(), own_id);
    EXPECT_EQ(security::stored_device_id(state.secrets), own_id);
    EXPECT_EQ(server.connections(), refusals + 1);
    EXPECT_GE(elapsed, refusals * signaling_app.timings.supervisor_pause);
    // Four `Register` requests, each carrying the stored ID: a refusal does not make the client
    // drop it or ask for a new one.
    const std::vector<std::optional<std::uint64_t>> asked(refusals + 1, own_id);
    EXPECT_EQ(registered_ids_sent(server), asked);

    std::vector<std::string> reasons;
    // The warnings' error fields in order, one per refusal.
    for (const auto& record : sink->records()) {
        if (record.message == "server unavailable, will retry") reasons.push_back(record.fields.at(0).value);
    }
    const std::vector<std::string> expected(
        refusals, "signaling error during registration: this ID is in use by another connected PC");
    EXPECT_EQ(reasons, expected);
}

}  // namespace
}  // namespace brivel::signaling::test
