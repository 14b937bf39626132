#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/log/log.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "fake_signaling_server.hpp"
#include "test_app_state.hpp"

namespace brivel::signaling::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using app::SignalingError;

using EnsureResult = std::expected<std::shared_ptr<app::SignalingClient>, SignalingError>;

asio::awaitable<EnsureResult> ensure(app::AppState& state, const app::SignalingApp& signaling_app) {
    co_return co_await app::ensure_signaling(state, signaling_app);
}

// Waits until the client is dead, for at most `limit`.
asio::awaitable<bool> until_dead(std::shared_ptr<app::SignalingClient> client, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (client->alive() && std::chrono::steady_clock::now() < deadline) {
        co_await pause_for(std::chrono::milliseconds(20));
    }
    co_return !client->alive();
}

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

    auto first = run(ensure(state, signaling_app));
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ((*first)->id(), 555'000'111u);
    EXPECT_EQ(security::stored_device_id(state.secrets), 555'000'111u);

    (*first)->mark_dead();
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
    ASSERT_TRUE(platform::save_secret(state.secrets, security::device_id_key, "123456789"));
    auto client = run(ensure(state, quick_signaling_app()));
    ASSERT_TRUE(client);
    EXPECT_EQ(security::stored_device_id(state.secrets), 777'888'999u);
    EXPECT_EQ(registered_ids_sent(server), std::vector<std::optional<std::uint64_t>>{123'456'789u});
}

asio::awaitable<std::pair<EnsureResult, EnsureResult>> ensure_twice(app::AppState& state,
                                                                    const app::SignalingApp& signaling_app) {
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
        auto attempt = state.signaling.lock.try_lock();
        ASSERT_TRUE(attempt.owns_lock());
        EXPECT_EQ(app::current_signaling_connection(state), nullptr);
    }
    (*client)->mark_dead();
    EXPECT_EQ(app::current_signaling_connection(state), nullptr);
}

struct FailureCase {
    const char* name;
    FakeSignalingServer::Script script;
    SignalingError::Kind kind;
    std::string text;
};

class RegistrationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RegistrationFailure, FailsWithItsTextAndLeavesTheSlotAsItWas) {
    FakeSignalingServer server(GetParam().script);
    TestAppState app_state(server.url());
    auto signaling_app = quick_signaling_app();
    signaling_app.timings.connect_limit = std::chrono::milliseconds(500);
    auto result = run(ensure(app_state.state(), signaling_app));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GetParam().kind);
    EXPECT_EQ(result.error().full_text(), GetParam().text);
    EXPECT_EQ(app_state.state().signaling.client, nullptr);
    EXPECT_EQ(security::stored_device_id(app_state.state().secrets), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFailure,
    testing::Values(
        FailureCase{"ServerError",
                    [](const auto&, int) { return FakeReply{}.send(ServerError{"banned"}); },
                    SignalingError::Kind::RefusedRegistration, "signaling error during registration: banned"},
        FailureCase{"Closed", [](const auto&, int) { return FakeReply{.close = true}; },
                    SignalingError::Kind::ClosedDuringRegistration,
                    "signaling connection closed during registration"},
        FailureCase{"Undecodable",
                    [](const auto&, int) {
                        FakeReply reply;
                        reply.messages.push_back({0x07});
                        return reply;
                    },
                    SignalingError::Kind::Undecodable, "unknown variant tag 7"},
        FailureCase{"NoAnswerInTime", [](const auto&, int) { return FakeReply{.fall_silent = true}; },
                    SignalingError::Kind::TimedOut, "timed out connecting to the server"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SignalingClient, EmptyAddressFailsWithoutFallingBackToTheBuiltInOne) {
    TestAppState app_state("");
    auto result = run(ensure(app_state.state(), quick_signaling_app()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignalingError::Kind::Connecting);
    EXPECT_TRUE(result.error().full_text().starts_with("connecting to signaling server: ")) << result.error().full_text();
}

TEST(SignalingClient, RefusedConnectionIsAConnectingError) {
    TestAppState app_state("ws://127.0.0.1:9/ws");
    auto result = run(ensure(app_state.state(), quick_signaling_app()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "connecting to signaling server");
    EXPECT_TRUE(result.error().source().has_value());
}

TEST(SignalingClient, OffersStartReceiveTasksOnlyAfterRegistration) {
    FakeSignalingServer server([](const auto& request, int) {
        FakeReply reply;
        if (request && std::holds_alternative<Register>(*request)) {
            reply.send(IncomingOffer{1, 111'111'111}).send(Registered{123'123'123}).send(IncomingOffer{2, 222'222'222});
        }
        return reply;
    });
    TestAppState app_state(server.url());
    auto offers = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto signaling_app = quick_signaling_app([offers, mutex](std::uint64_t session, std::uint64_t from) {
        std::lock_guard lock(*mutex);
        offers->emplace_back(session, from);
    });
    auto result = run([&]() -> asio::awaitable<EnsureResult> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        for (int i = 0; i < 100; ++i) {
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
        auto events = app::subscribe(**client);
        const SignalingRequest heartbeat = Heartbeat{};
        EXPECT_TRUE(co_await app::signaling_send(**client, heartbeat));
        auto event = co_await events.recv();
        EXPECT_TRUE(event && std::holds_alternative<Online>(*event));
    }());
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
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
    signaling_app.timings.heartbeat_period = std::chrono::hours(1);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await app::ensure_signaling(app_state.state(), signaling_app);
        EXPECT_TRUE(client);
        if (!client) co_return;
        EXPECT_TRUE(co_await until_dead(*client, std::chrono::seconds(10)));
        const SignalingRequest presence = Presence{};
        auto sent = co_await app::signaling_send(**client, presence);
        EXPECT_FALSE(sent);
        EXPECT_FALSE((*client)->alive());
    }());
}

}  // namespace
}  // namespace brivel::signaling::test

namespace brivel::signaling::test {
namespace {

asio::awaitable<void> one_supervisor_pass(app::AppState& state, const app::SignalingApp& signaling_app) {
    // The first pass runs at once; the task is dropped during its pause.
    co_await (app::signaling_supervisor_task(state, signaling_app) || pause_for(std::chrono::milliseconds(300)));
}

TEST(SignalingSupervisor, WarnsWithTheWholeErrorAndRetries) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    TestAppState app_state("");
    run(one_supervisor_pass(app_state.state(), quick_signaling_app()));
    std::vector<log::Record> warnings;
    for (auto& record : sink->records()) {
        if (record.message == "server unavailable, will retry") warnings.push_back(record);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "brivel_durezud_lib");
    ASSERT_EQ(warnings[0].fields.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].name, "error");
    EXPECT_TRUE(warnings[0].fields[0].value.starts_with("connecting to signaling server: ")) << warnings[0].fields[0].value;
}

}  // namespace
}  // namespace brivel::signaling::test
