// The brivel-relay program as a process on 127.0.0.1: it prints the ports it chose, relays, survives bad
// input and stops cleanly on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "relay_test_support.hpp"

extern char** environ;

namespace brivel::relay_server {
namespace {

using namespace relay_test;
using transport::decode_relay_control;
using transport::encode_relay_control;
using transport::RelayCookie;
using transport::RelayJoin;
using transport::RelayToken;

constexpr RelayToken program_token = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};

struct Finished {
    int exit_code = -1;
    std::string output;
};

// Runs the program with `arguments`; its standard output is read line by line.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> arguments) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        arguments.insert(arguments.begin(), BRIVEL_RELAY_PROGRAM);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, BRIVEL_RELAY_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        output_ = ::fdopen(pipe_ends[0], "r");
    }
    ~RelayProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
    }

    // The next line of standard output without its line feed; empty at the end.
    std::string line() {
        char buffer[512];
        if (!std::fgets(buffer, sizeof buffer, output_)) return {};
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    Finished wait_for_end() {
        Finished finished;
        while (true) {
            auto text = line();
            if (text.empty()) break;
            finished.output += text + "\n";
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return finished;
    }

    void terminate() { ::kill(pid_, SIGTERM); }

private:
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

std::uint16_t port_in(const std::string& line, std::string_view prefix) {
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

void join_udp(UdpPeer& client, const udp::endpoint& relay) {
    client.send(encode_relay_control(RelayJoin{program_token, 0}), relay);
    auto cookie = client.receive();
    ASSERT_TRUE(cookie);
    auto control = decode_relay_control(cookie->bytes);
    ASSERT_TRUE(control && std::holds_alternative<RelayCookie>(*control));
    client.send(encode_relay_control(RelayJoin{program_token, std::get<RelayCookie>(*control).cookie}), relay);
    ASSERT_TRUE(client.receive());
}

TEST(RelayProgram, RelaysOverUdpAndTcpAndStopsOnSigterm) {
    RelayProcess relay({"--udp", "127.0.0.1:0", "--tcp", "127.0.0.1:0", "--token-seconds", "1"});
    auto udp_port = port_in(relay.line(), "listening udp 127.0.0.1:");
    auto tcp_port = port_in(relay.line(), "listening tcp 127.0.0.1:");
    udp::endpoint udp_relay(asio::ip::address_v4::loopback(), udp_port);
    tcp::endpoint tcp_relay(asio::ip::address_v4::loopback(), tcp_port);

    // Bad input first; the relay carries on.
    UdpPeer stranger;
    stranger.send(Bytes(3, 0), udp_relay);
    stranger.send(Bytes(4000, 0), udp_relay);
    stranger.send(Bytes{'B', 'R', 'V', 'L', 2}, udp_relay);
    auto silent = TcpStream::connect(tcp_relay);
    {
        auto oversized = TcpStream::connect(tcp_relay);
        oversized.write(Bytes(16, 0xEE));
        oversized.write(Bytes{0xFF, 0xFF});
        EXPECT_TRUE(oversized.closed_within(2s));
    }
    EXPECT_TRUE(silent.closed_within(3s));

    UdpPeer first;
    UdpPeer second;
    join_udp(first, udp_relay);
    join_udp(second, udp_relay);
    first.send(bytes_of("over udp"), udp_relay);
    auto passed = second.receive();
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bytes, bytes_of("over udp"));

    auto tcp_first = TcpStream::connect(tcp_relay);
    tcp_first.write(Bytes(program_token.begin(), program_token.end()));
    auto tcp_second = TcpStream::connect(tcp_relay);
    tcp_second.write(Bytes(program_token.begin(), program_token.end()));
    Bytes frame;
    transport::append_relay_frame(frame, bytes_of("over tcp"));
    tcp_first.write(frame);
    EXPECT_EQ(tcp_second.read_frame(), bytes_of("over tcp"));

    relay.terminate();
    EXPECT_EQ(relay.wait_for_end().exit_code, 0);
    EXPECT_TRUE(tcp_first.closed_within(2s));
}

TEST(RelayProgram, RunsOnlyTheRelaysAskedFor) {
    RelayProcess relay({"--no-tcp", "--udp", "127.0.0.1:0"});
    EXPECT_TRUE(relay.line().starts_with("listening udp 127.0.0.1:"));
    relay.terminate();
    auto finished = relay.wait_for_end();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.output, "");
}

TEST(RelayProgram, BadCommandLineExitsWithUsage) {
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--udp", "nowhere"}, std::vector<std::string>{"--bogus"},
          std::vector<std::string>{"--no-udp", "--no-tcp"}, std::vector<std::string>{"--idle-seconds", "0"}}) {
        RelayProcess relay(arguments);
        EXPECT_EQ(relay.wait_for_end().exit_code, 2) << arguments[0];
    }
}

TEST(RelayProgram, PortInUseIsReported) {
    asio::io_context context;
    udp::socket taken(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    RelayProcess relay({"--no-tcp", "--udp", address});
    EXPECT_EQ(relay.wait_for_end().exit_code, 1);
}

}  // namespace
}  // namespace brivel::relay_server
