// Starts brivel-signaling on loopback, connects and registers N clients (default 10,000) from this process,
// measures the server's resident memory per client, then the round trip from `DurezudTo` to
// `SessionOpened` while all of them stay connected. Usage: bench_signaling [clients] [round trips]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling/websocket_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace brivel::signaling;
using Clock = std::chrono::steady_clock;

constexpr std::size_t connects_at_once = 256;

struct ServerProcess {
    pid_t pid = 0;
    std::string url;
};

ServerProcess start_server() {
    std::vector<std::string> arguments = {BRIVEL_SIGNALING_SERVER_PROGRAM,
                                          "--listen",
                                          "127.0.0.1:0",
                                          "--idle-seconds",
                                          "3600",
                                          "--max-connections",
                                          "100000",
                                          "--max-connections-per-address",
                                          "100000"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    ServerProcess server;
    if (posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    FILE* output = ::fdopen(pipe_ends[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, output) == nullptr) std::abort();
    std::string text(line);  // "listening ws 127.0.0.1:PORT\n"
    text = text.substr(text.find("127.0.0.1"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    server.url = "ws://" + text + "/ws";
    return server;
}

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

void raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Client {
    std::shared_ptr<WebSocketClient> connection;
    std::uint64_t id = 0;
};

asio::awaitable<std::optional<SignalingEvent>> next_event(WebSocketClient& connection) {
    for (;;) {
        auto message = co_await connection.read();
        if (!message) co_return std::nullopt;
        if (!message->binary) continue;
        auto event = decode_signaling_event(message->payload);
        if (!event) co_return std::nullopt;
        co_return std::move(*event);
    }
}

// Connects and registers clients [first, last) of `clients`, one after the other.
asio::awaitable<void> connect_range(WebSocketUrl url, std::vector<Client>* clients, std::size_t first, std::size_t last,
                                    std::atomic<std::size_t>* failures) {
    for (std::size_t i = first; i < last; ++i) {
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, url,
                                                     Clock::now() + std::chrono::seconds(30));
        if (!opened) {
            ++*failures;
            continue;
        }
        co_await (*opened)->clear_deadline();
        const SignalingRequest registration = Register{};
        auto registration_bytes = encode_signaling_request(registration);
        if (co_await (*opened)->write_binary(std::move(registration_bytes))) {
            ++*failures;
            continue;
        }
        auto event = co_await next_event(**opened);
        if (!event || !std::holds_alternative<Registered>(*event)) {
            ++*failures;
            continue;
        }
        (*clients)[i] = Client{std::move(*opened), std::get<Registered>(*event).id};
    }
}

// `DurezudTo` from `caller` to `target`, timed until its `SessionOpened`, `rounds` times.
asio::awaitable<void> time_round_trips(Client* caller, std::uint64_t target, int rounds,
                                       std::vector<double>* milliseconds) {
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const SignalingRequest request = DurezudTo{target};
        auto request_bytes = encode_signaling_request(request);
        if (co_await caller->connection->write_binary(std::move(request_bytes))) co_return;
        for (;;) {
            auto event = co_await next_event(*caller->connection);
            if (!event) co_return;
            if (const auto* opened = std::get_if<SessionOpened>(&*event); opened && opened->target == target) break;
        }
        milliseconds->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
    if (argc <= index) return fallback;
    std::size_t value = fallback;
    std::from_chars(argv[index], argv[index] + std::strlen(argv[index]), value);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t client_count = argument(argc, argv, 1, 10'000);
    const std::size_t callers = std::min<std::size_t>(100, client_count / 2);
    const int rounds_per_caller = static_cast<int>(argument(argc, argv, 2, 2'000) / std::max<std::size_t>(callers, 1));
    raise_descriptor_limit();
    ::signal(SIGPIPE, SIG_IGN);

    const auto server = start_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_before = resident_kib(server.pid);
    const auto url = *parse_websocket_url(server.url);

    asio::io_context io;
    std::vector<Client> clients(client_count);
    std::atomic<std::size_t> failures{0};
    const std::size_t per_task = (client_count + connects_at_once - 1) / connects_at_once;
    std::vector<std::future<void>> connecting;
    for (std::size_t first = 0; first < client_count; first += per_task) {
        connecting.push_back(
            asio::co_spawn(io, connect_range(url, &clients, first, std::min(first + per_task, client_count), &failures),
                           asio::use_future));
    }
    std::vector<std::thread> workers;
    auto work = asio::make_work_guard(io);
    for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
    const auto connect_start = Clock::now();
    for (auto& done : connecting) done.get();
    const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_after = resident_kib(server.pid);
    const std::size_t held = client_count - failures.load();

    std::vector<std::vector<double>> samples(callers);
    std::vector<std::future<void>> timing;
    for (std::size_t i = 0; i < callers; ++i) {
        Client* caller = &clients[i];
        const auto& callee = clients[client_count - 1 - i];
        if (!caller->connection || !callee.connection) continue;
        timing.push_back(
            asio::co_spawn(io, time_round_trips(caller, callee.id, rounds_per_caller, &samples[i]), asio::use_future));
    }
    for (auto& done : timing) done.get();
    std::vector<double> all;
    for (const auto& list : samples) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const double p50 = all.empty() ? 0.0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];

    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    for (auto& client : clients) {
        if (client.connection) client.connection->close();
    }
    work.reset();
    io.stop();
    for (auto& worker : workers) worker.join();

    fmt::print("clients asked {}, registered {}, failed {}, connected in {:.1f} s\n", client_count, held,
               failures.load(), connect_seconds);
    fmt::print("server RSS {} KiB before, {} KiB with the clients\n", rss_before, rss_after);
    fmt::print("round trips {} (p50 {:.3f} ms)\n", all.size(), p50);
    fmt::print("FIGURE signaling_clients {}\n", held);
    fmt::print("FIGURE signaling_kib_per_client {:.2f}\n",
               held == 0 ? 0.0 : static_cast<double>(rss_after - rss_before) / static_cast<double>(held));
    fmt::print("FIGURE signaling_rtt_p99_ms {:.3f}\n", p99);
    return held == client_count ? 0 : 1;
}
