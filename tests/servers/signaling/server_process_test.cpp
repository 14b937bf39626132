/*
 * Starts the signaling server as a separate program with the given command-line arguments and
 * talks to it over plain and TLS WebSocket. SignalingServerProcess gives the URL the program
 * serves on, or an empty string when the program refused its arguments. Each test checks that
 * URL's scheme before connecting. The TLS tests set SSL_CERT_FILE, and in one case SSL_CERT_DIR,
 * through ScopedEnv for the rest of the test, and the client's certificate check reads them.
 */
#include <gtest/gtest.h>

#include "signaling_server_process.hpp"
#include "signaling_test_support.hpp"

namespace brivel::signaling::test {
namespace {

TEST(SignalingServerProgram, ServesPlainWebSocketOnLoopback) {
    SignalingServerProcess process({"--relays", "udp://127.0.0.1:7400"});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(url);
        // The server registers the client under the ID it asked for and returns it.
        EXPECT_EQ(co_await client->register_as(314'159'265), 314'159'265u);
    }());
}

TEST(SignalingServerProgram, ServesTlsWithTheGivenCertificate) {
    ScratchFolder folder;
    const auto certificate = make_test_certificate(folder.path());
    SignalingServerProcess process(
        {"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;

    ScopedEnv trust("SSL_CERT_FILE", certificate.certificate.string());
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(url);
        // Registering without an ID gets one chosen by the server, at least 100,000,000.
        EXPECT_GE(co_await client->register_as(), 100'000'000u);
    }());
}

TEST(SignalingServerProgram, ClientRefusesACertificateNoRootVouchesFor) {
    ScratchFolder folder;
    const auto certificate = make_test_certificate(folder.path());
    SignalingServerProcess process(
        {"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://")) << url;
    // The trust file does not exist and the folder holds no root the client takes, so nothing
    // vouches for the test certificate and the open must fail.
    ScopedEnv trust("SSL_CERT_FILE", (folder.path() / "no-such-bundle.pem").string());
    ScopedEnv trust_dir("SSL_CERT_DIR", folder.path().string());
    run([&]() -> asio::awaitable<void> {
        const auto parsed = *parse_websocket_url(url);
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, parsed, in_seconds(10));
        EXPECT_FALSE(opened);
    }());
}

TEST(SignalingServerProgram, ClientRefusesACertificateForAnotherHost) {
    ScratchFolder folder;
    const auto certificate = make_test_certificate(folder.path());
    SignalingServerProcess process(
        {"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;
    // The certificate names 127.0.0.1 and localhost, not 127.0.0.2 (which reaches the same server).
    url.replace(url.find("127.0.0.1"), 9, "127.0.0.2");
    // The certificate is trusted here, so the only ground left for refusing is the host name in
    // the URL.
    ScopedEnv trust("SSL_CERT_FILE", certificate.certificate.string());
    run([&]() -> asio::awaitable<void> {
        const auto parsed = *parse_websocket_url(url);
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, parsed, in_seconds(10));
        EXPECT_FALSE(opened);
    }());
}

TEST(SignalingServerProgram, LimitsConnectionsFromOneAddressAsTold) {
    // With the limit at 2, the first two connections from the same address register and the third
    // is turned away.
    SignalingServerProcess process({"--max-connections-per-address", "2"});
    const auto url = process.url();
    ASSERT_FALSE(url.empty());
    run([&]() -> asio::awaitable<void> {
        auto first = co_await TestSocket::open(url);
        auto second = co_await TestSocket::open(url);
        EXPECT_GE(co_await first->register_as(), 100'000'000u);
        EXPECT_GE(co_await second->register_as(), 100'000'000u);
        auto third = co_await WebSocketClient::open(co_await asio::this_coro::executor, *parse_websocket_url(url),
                                                    in_seconds(10));
        // The third connection fails at the open itself, before any message is sent.
        EXPECT_FALSE(third);
    }());
}

TEST(SignalingServerProgram, RefusesBadCommandLines) {
    // Each list makes the program quit without serving, which shows as an empty URL; the first
    // argument is printed to tell which case failed.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--tls-cert", "/nonexistent.pem"}, std::vector<std::string>{"--threads", "zero"},
          std::vector<std::string>{"--max-connections-per-address", "0"}, std::vector<std::string>{"--bogus", "1"}}) {
        SignalingServerProcess process(arguments);
        EXPECT_EQ(process.url(), "") << arguments.front();
    }
}

}  // namespace
}  // namespace brivel::signaling::test
