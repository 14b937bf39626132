// Two processes reach each other through the signaling server program by ID: the test is the connecting
// PC, the host tool is the other one. They race directly on loopback, sign in, and exchange one frame.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/app/peer/peer_connection.hpp"
#include "ready_wait.hpp"
#include "signaling_server_process.hpp"
#include "spawned_program.hpp"
#include "test_app_state.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using signaling::test::run;

TEST(TwoProcesses, ConnectByIdSignInAndExchangeAFrame) {
    signaling::test::SignalingServerProcess server;
    const std::string url = server.url();
    ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;

    signaling::test::ScratchFolder host_folder;
    signaling::test::ScopedEnv host_url("BRIVEL_SIGNALING_URL", url);
    brivel::test::SpawnedProgram host({BRIVEL_PEER_HOST_TOOL, host_folder.path().string()});
    std::istringstream ready(host.line());
    std::string word, number;
    std::uint64_t host_id = 0;
    ready >> word >> host_id >> number;
    ASSERT_EQ(word, "ready");
    ASSERT_LT(host_id, 1'000'000'000u);
    ASSERT_EQ(number.size(), 8u);

    signaling::test::TestAppState viewer(url);
    const SignalingApp app = signaling::test::quick_signaling_app();
    // There is no relay: the direct race is the only way, and its limit only bounds a hang.
    PeerTimings timings;
    timings.direct_limit = brivel::test::ready_limit(std::chrono::seconds(5));
    const transport::SessionMessage sent = transport::FileChunk{3, 65'536, {0xAB, 0xCD}};
    auto echoed = run(
        [&]() -> asio::awaitable<std::expected<transport::SessionMessage, std::string>> {
            auto session = co_await durezud_to_peer(viewer.state(), app, number, host_id, timings);
            if (!session) co_return std::unexpected(session.error().text);
            auto delivered = co_await transport::send_session_message(*session->transport, sent);
            if (!delivered) co_return std::unexpected(delivered.error().display());
            auto received = co_await transport::recv_session_message(*session->transport);
            transport::close_connection_done(session->transport->connection());
            if (!received) co_return std::unexpected(received.error().display());
            co_return std::move(*received);
        }(),
        std::chrono::seconds(40));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, sent);
    EXPECT_EQ(host.line(), "echoed");
}

}  // namespace
}  // namespace brivel::app
