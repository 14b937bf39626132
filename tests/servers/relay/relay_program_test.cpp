// The brivel-relay program as a process on 127.0.0.1: it prints the ports it chose, relays, survives bad
// input and stops cleanly on SIGTERM.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"
#include "relay_test_support.hpp"
#include "scratch_folder.hpp"
#include "test_tokens.hpp"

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

// Runs the program with `arguments`; its standard output is read line by line, its standard error (the log)
// goes to `error_log` when given.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> arguments, const std::filesystem::path& error_log = {}) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        if (!error_log.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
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
    // Holds the program still, and lets it go on.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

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
        EXPECT_TRUE(oversized.closed_within());
    }
    EXPECT_TRUE(silent.closed_within());

    UdpPeer first;
    UdpPeer second;
    join_udp(first, udp_relay);
    join_udp(second, udp_relay);
    first.send(bytes_of("over udp"), udp_relay);
    auto passed = second.receive();
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bytes, bytes_of("over udp"));

    // The relay gives a connection a second for its token: held still while the clients connect and send theirs,
    // it finds both tokens waiting, however slowly this machine runs the test.
    relay.pause();
    auto tcp_first = TcpStream::connect(tcp_relay);
    tcp_first.write(Bytes(program_token.begin(), program_token.end()));
    auto tcp_second = TcpStream::connect(tcp_relay);
    tcp_second.write(Bytes(program_token.begin(), program_token.end()));
    relay.resume();
    Bytes frame;
    transport::append_relay_frame(frame, bytes_of("over tcp"));
    tcp_first.write(frame);
    EXPECT_EQ(tcp_second.read_frame(), bytes_of("over tcp"));

    relay.terminate();
    EXPECT_EQ(relay.wait_for_end().exit_code, 0);
    EXPECT_TRUE(tcp_first.closed_within());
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

std::string contents_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string key_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(RelayProgram, SaysAtStartUpWhetherItChecksTokens) {
    test::ScratchFolder scratch;
    std::ofstream(scratch / "key") << key_hex << "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string_view said;
    };
    for (const auto& [arguments, said] : {
             Case{{"--no-tcp", "--udp", "127.0.0.1:0"}, "this relay is open and relays any token"},
             Case{{"--no-tcp", "--udp", "127.0.0.1:0", "--token-key-file", (scratch / "key").string()},
                  "relay tokens are checked against the token key"},
         }) {
        const auto log = scratch / "relay.log";
        {
            RelayProcess relay(arguments, log);
            EXPECT_TRUE(relay.line().starts_with("listening udp 127.0.0.1:"));
            relay.terminate();
            EXPECT_EQ(relay.wait_for_end().exit_code, 0);
        }
        const auto text = contents_of(log);
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_EQ(text.find(key_hex.substr(0, 16)), std::string::npos) << "the key is never logged";
    }
}

TEST(RelayProgram, RefusesAKeyFileItCannotUse) {
    test::ScratchFolder scratch;
    std::ofstream(scratch / "short") << key_hex.substr(1) << "\n";
    struct Case {
        std::filesystem::path file;
        std::string said;
    };
    for (const auto& [file, said] : {
             Case{scratch / "short", "brivel-relay: the relay token key file " + (scratch / "short").string() +
                                         " must hold 64 hexadecimal characters (32 bytes)\n"},
             Case{scratch / "missing", "brivel-relay: cannot read the relay token key file " +
                                           (scratch / "missing").string() + ": No such file or directory\n"},
         }) {
        const auto log = scratch / "relay.log";
        {
            RelayProcess relay({"--udp", "127.0.0.1:0", "--token-key-file", file.string()}, log);
            EXPECT_EQ(relay.wait_for_end().exit_code, 2);
        }
        const auto text = contents_of(log);
        EXPECT_TRUE(text.starts_with(said)) << text;
        EXPECT_EQ(text.find(key_hex.substr(1, 16)), std::string::npos) << "the file's contents are never shown";
    }
}

TEST(RelayProgram, WithAKeyRelaysOnlyItsTokens) {
    test::ScratchFolder scratch;
    std::ofstream(scratch / "key") << key_hex;
    RelayProcess relay(
        {"--udp", "127.0.0.1:0", "--tcp", "127.0.0.1:0", "--token-key-file", (scratch / "key").string()});
    udp::endpoint udp_relay(asio::ip::address_v4::loopback(), port_in(relay.line(), "listening udp 127.0.0.1:"));
    tcp::endpoint tcp_relay(asio::ip::address_v4::loopback(), port_in(relay.line(), "listening tcp 127.0.0.1:"));
    const auto good = TestTokens(key_hex).valid({1, 2, 3, 4});

    UdpPeer forger;
    forger.send(encode_relay_control(RelayJoin{program_token, 0}), udp_relay);
    EXPECT_FALSE(forger.receive(300ms));
    auto tcp_forger = TcpStream::connect(tcp_relay);
    tcp_forger.write(Bytes(program_token.begin(), program_token.end()));
    EXPECT_TRUE(tcp_forger.closed_within());

    UdpPeer client;
    client.send(encode_relay_control(RelayJoin{good, 0}), udp_relay);
    auto cookie = client.receive();
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(decode_relay_control(cookie->bytes));
    auto first = TcpStream::connect(tcp_relay);
    first.write(Bytes(good.begin(), good.end()));
    auto second = TcpStream::connect(tcp_relay);
    second.write(Bytes(good.begin(), good.end()));
    Bytes frame;
    transport::append_relay_frame(frame, bytes_of("keyed"));
    first.write(frame);
    EXPECT_EQ(second.read_frame(), bytes_of("keyed"));
}

// Connections that the relay turns away, `count` of them, ended with a reset (so that they leave no sockets
// waiting out their close on this machine) once the relay has closed them: after none of a token, part of one,
// or a whole one, in turn. Made a few dozen at a time, each waited for, so that every one reaches the relay
// (one reset while it waits in the queue to be accepted would be gone), however quickly this machine makes
// them. False, with a failure, when the relay left one open for the whole of `limit`.
bool turned_away_connections(const tcp::endpoint& relay, std::size_t count, std::chrono::milliseconds limit) {
    constexpr std::size_t batch = 32;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t made = 0; made < count;) {
        std::vector<int> handles;
        for (; handles.size() < batch && made < count; ++made) {
            const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_GE(handle, 0);
            if (handle < 0) return false;
            handles.push_back(handle);
            const linger reset{1, 0};
            ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            const std::size_t token_bytes = std::array<std::size_t, 3>{0, 3, 16}[made % 3];
            if (::connect(handle, relay.data(), static_cast<socklen_t>(relay.size())) == 0 && token_bytes > 0) {
                RelayToken token{};
                token[0] = static_cast<std::uint8_t>(token_bytes);
                (void)::send(handle, token.data(), token_bytes, MSG_NOSIGNAL);
            }
        }
        bool closed = true;
        for (const int handle : handles) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            closed = closed && readable_within(handle, std::max(left, 0ms));
            ::close(handle);
        }
        if (!closed) {
            ADD_FAILURE() << "the relay left a connection open, " << made << " made";
            return false;
        }
    }
    return true;
}

// The lines of `text` that say `message`, and how many each says were left out before it: together, every
// time the relay had that to say and told of it.
struct Told {
    std::size_t lines = 0;
    std::uint64_t times = 0;
};
Told told_in(const std::string& text, std::string_view message) {
    constexpr std::string_view left_out = " left_out=";
    Told told;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(message) == std::string::npos) continue;
        ++told.lines;
        ++told.times;
        if (const auto at = line.find(left_out); at != std::string::npos) {
            told.times += std::stoull(line.substr(at + left_out.size()));
        }
    }
    return told;
}

TEST(RelayProgram, FloodOfTcpConnectionsWritesAFewKilobytesOfLogASecond) {
    constexpr std::string_view address_full = "too many connections from one address; new connection closed";
    test::ScratchFolder scratch;
    const auto log = scratch / "relay.log";
    // The connections waiting for a partner must keep the address at its cap for as long as the test may take,
    // however slowly it runs: the pairing time is beyond the test's hang bound.
    const auto pairing = std::chrono::ceil<std::chrono::seconds>(test::ready_limit(600s));
    RelayProcess relay({"--no-udp", "--tcp", "127.0.0.1:0", "--token-seconds", "1", "--pairing-seconds",
                        std::to_string(pairing.count())},
                       log);
    tcp::endpoint tcp_relay(asio::ip::address_v4::loopback(), port_in(relay.line(), "listening tcp 127.0.0.1:"));
    const auto logged_at_start = contents_of(log).size();

    // Connections that stay: as many as one address may have, each waiting for its partner, then more from
    // there that the cap turns away, and silent ones from another address that the token time-out ends.
    constexpr std::size_t capped = 256;
    constexpr std::size_t held_away = 99;
    constexpr std::size_t silent = 100;
    std::vector<TcpStream> staying;
    for (std::size_t i = 0; i < capped; ++i) {
        staying.push_back(TcpStream::connect(tcp_relay));
        staying.back().write(Bytes{static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    }
    for (std::size_t i = 0; i < held_away; ++i) staying.push_back(TcpStream::connect(tcp_relay));
    for (std::size_t i = 0; i < silent; ++i) {
        staying.push_back(TcpStream::connect(tcp_relay, asio::ip::make_address("127.0.0.2")));
    }

    // Then a flood of connections that the cap turns away: a line for each would be hundreds of times the
    // bound. A fixed number of them; the limit only bounds a hang.
    constexpr std::size_t connects = 9'000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(turned_away_connections(tcp_relay, connects, test::ready_limit(60s)));
    const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The relay has closed every one of them, so the last line the flood let through is behind; once the
    // throttle's second has passed (and the token time-out has ended the silent ones), the next connection
    // turned away has a line that tells how many were left out since.
    std::this_thread::sleep_for(1500ms);
    auto last = TcpStream::connect(tcp_relay);
    EXPECT_TRUE(last.closed_within(test::ready_limit(10s)));
    const auto told_limit = std::chrono::steady_clock::now() + test::ready_limit(10s);
    while (told_in(contents_of(log), address_full).times < held_away + connects + 1 &&
           std::chrono::steady_clock::now() < told_limit) {
        std::this_thread::sleep_for(20ms);
    }
    staying.clear();
    std::this_thread::sleep_for(500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relay.terminate();
    EXPECT_EQ(relay.wait_for_end().exit_code, 0);

    const auto text = contents_of(log);
    const auto bytes = text.size() - logged_at_start;
    const double bytes_per_second = static_cast<double>(bytes) / seconds;
    const auto refusals = told_in(text, address_full);
    std::printf(
        "%zu connections turned away in %.2f s, %zu held: %zu log bytes in %.1f s, %.0f a second (%.2f a "
        "connection); %zu lines told of %llu refusals\n",
        connects, flood_seconds, capped + held_away + silent + 1, bytes, seconds, bytes_per_second,
        static_cast<double>(bytes) / static_cast<double>(connects), refusals.lines,
        static_cast<unsigned long long>(refusals.times));
    // The relay holds each kind of line to one a second, so the bound is per second that the flood and its
    // end took, however many connections came in that time.
    EXPECT_LE(bytes_per_second, 4096) << text.substr(0, 4096);
    // The lines held back are counted, not lost: every connection turned away is told of, by its own line or
    // by the count of a later one.
    EXPECT_EQ(refusals.times, held_away + connects + 1) << text.substr(0, 4096);
}

}  // namespace
}  // namespace brivel::relay_server
