// The server's kept IDs as the real signaling client meets them: a laptop taken to another network comes back
// with its ID while its old connection, at the old address, has gone silent.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/log/log.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/secret_keys.hpp"
#include "raw_signaling_client.hpp"
#include "test_app_state.hpp"

namespace brivel::signaling::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The client's supervisor asks again after every refusal and gets the ID on the first pass after the kept
// time: after the holder check and the kept time, and refused no more often than passes a pause apart fit in
// the kept time, however long each pass takes.
TEST(MovedPc, GetsItsIdOnTheClientsRetriesOnceTheKeptTimeIsUp) {
    constexpr std::uint64_t own_id = 161'803'398;
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    signaling_server::ServerOptions options;
    options.limits.holder_check_timeout = 500ms;
    options.limits.id_kept_for = 2s;
    InProcessServer server(options);
    TestAppState app_state(server.url());
    auto& state = app_state.state();
    ASSERT_TRUE(platform::save_secret(state.secrets, security::device_id_key, std::to_string(own_id)));
    app::SignalingApp signaling_app;
    signaling_app.timings.supervisor_pause = 1s;
    std::chrono::steady_clock::duration took{};
    run(
        [&]() -> asio::awaitable<void> {
            const asio::ip::tcp::endpoint endpoint = server.server().local_address();
            // The old connection, from the office's address; it never reads again, so it answers no ping.
            auto old_connection = co_await RawSignalingClient::open(endpoint, asio::ip::make_address("127.0.0.2"));
            co_await old_connection->send(Register{own_id});
            co_await old_connection->next();
            // The client connects from 127.0.0.1: home.
            const auto started = std::chrono::steady_clock::now();
            auto registered = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto client = app::current_signaling_connection(state);
                    if (client && client->id() == own_id) co_return;
                    co_await pause_for(10ms);
                }
            };
            co_await (app::signaling_supervisor_task(state, signaling_app) || registered() ||
                      pause_for(brivel::test::ready_limit(60s)));
            took = std::chrono::steady_clock::now() - started;
        }(),
        90s);
    int refused = 0;
    for (const auto& record : sink->records()) refused += record.message == "server unavailable, will retry";
    std::printf(
        "a PC back from another address got its ID in %.1f s after %d refusals (holder check %.1f s, kept %.1f s, "
        "client pause %.1f s)\n",
        std::chrono::duration<double>(took).count(), refused,
        std::chrono::duration<double>(options.limits.holder_check_timeout).count(),
        std::chrono::duration<double>(options.limits.id_kept_for).count(),
        std::chrono::duration<double>(signaling_app.timings.supervisor_pause).count());
    const auto client = app::current_signaling_connection(state);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->id(), own_id);
    EXPECT_GE(took, options.limits.holder_check_timeout + options.limits.id_kept_for);
    // The first refusal comes as the kept time starts, and each pass after it at least a pause later: all the
    // refused ones within the kept time.
    EXPECT_GE(refused, 1);
    EXPECT_LT((refused - 1) * signaling_app.timings.supervisor_pause, options.limits.id_kept_for);
}

}  // namespace
}  // namespace brivel::signaling::test
