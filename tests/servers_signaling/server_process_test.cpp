#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "signaling_test_support.hpp"

// The process environment, handed unchanged to posix_spawn.
extern char** environ;

namespace brivel::signaling::test {
namespace {

// The brivel-signaling program, started on 127.0.0.1 port 0; it is told to stop when the object goes.
class ServerProcess {
public:
    // The program's standard output goes into a pipe, and the read end is closed in the child. The
    // parent closes the write end after spawning, so fgets sees end-of-file if the program exits
    // without printing. In that case first_line_ stays empty.
    explicit ServerProcess(std::vector<std::string> extra_arguments) {
        std::vector<std::string> arguments = {BRIVEL_SIGNALING_SERVER_PROGRAM, "--listen", "127.0.0.1:0"};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int pipe_ends[2];
        EXPECT_EQ(::pipe(pipe_ends), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        output_ = ::fdopen(pipe_ends[0], "r");
        char line[256] = {};
        if (std::fgets(line, sizeof line, output_) != nullptr) first_line_ = line;
    }
    // SIGTERM, then waitpid so the child is reaped before the read end of the pipe is closed.
    ~ServerProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(output_);
    }

    // "listening ws 127.0.0.1:PORT" becomes "ws://127.0.0.1:PORT/ws".
    std::string url() const {
        const std::string prefix = "listening ";
        if (!first_line_.starts_with(prefix)) return {};
        std::string rest = first_line_.substr(prefix.size());
        while (!rest.empty() && rest.back() == '\n') rest.pop_back();
        const auto blank = rest.find(' ');
        return rest.substr(0, blank) + "://" + rest.substr(blank + 1) + "/ws";
    }

private:
    pid_t pid_ = 0;
    FILE* output_ = nullptr;
    std::string first_line_;
};

TEST(SignalingServerProgram, ServesPlainWebSocketOnLoopback) {
    ServerProcess process({"--relays", "udp://127.0.0.1:7400"});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(url);
        EXPECT_EQ(co_await client->register_as(314'159'265), 314'159'265u);
    }());
}

TEST(SignalingServerProgram, ServesTlsWithTheGivenCertificate) {
    ScratchFolder folder;
    const auto certificate = make_test_certificate(folder.path());
    ServerProcess process({"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;

    // SSL_CERT_FILE makes the client trust the test's own certificate.
    ScopedEnv trust("SSL_CERT_FILE", certificate.certificate.string());
    run([&]() -> asio::awaitable<void> {
        auto client = co_await TestSocket::open(url);
        EXPECT_GE(co_await client->register_as(), 100'000'000u);
    }());
}

TEST(SignalingServerProgram, ClientRefusesACertificateNoRootVouchesFor) {
    ScratchFolder folder;
    const auto certificate = make_test_certificate(folder.path());
    ServerProcess process({"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    const auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://")) << url;
    // The trust file does not exist, and the trust folder holds nothing that vouches for the
    // certificate, so the handshake must fail.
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
    ServerProcess process({"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()});
    auto url = process.url();
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;
    // The certificate names 127.0.0.1 and localhost, not 127.0.0.2 (which reaches the same server).
    url.replace(url.find("127.0.0.1"), 9, "127.0.0.2");
    ScopedEnv trust("SSL_CERT_FILE", certificate.certificate.string());
    run([&]() -> asio::awaitable<void> {
        const auto parsed = *parse_websocket_url(url);
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, parsed, in_seconds(10));
        EXPECT_FALSE(opened);
    }());
}

// Each command line makes the program stop before printing a listening line, so url() is empty.
TEST(SignalingServerProgram, RefusesBadCommandLines) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--tls-cert", "/nonexistent.pem"},
                                               std::vector<std::string>{"--threads", "zero"},
                                               std::vector<std::string>{"--bogus", "1"}}) {
        ServerProcess process(arguments);
        EXPECT_EQ(process.url(), "") << arguments.front();
    }
}

}  // namespace
}  // namespace brivel::signaling::test
