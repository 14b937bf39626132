// Starts brivel-signaling on loopback with its own limits and connects and registers N clients (default 10,000)
// from this process, each from a loopback address of its own (127.0.x.y), as PCs on distinct networks reach a
// server. Measures the server's resident memory per client; then, while all of them stay connected, sessions
// are set up as PCs set them up (`DurezudTo`, the called PC's `OfferAnswer`, both sides' `Candidates`, until
// both have their `RelayInfo`), every caller keeping to the pace the server allows one connection:
//   - 100 callers set up 20 sessions each, one after another, each with another PC: the round trip from
//     `DurezudTo` to `SessionOpened` while the server has little else to do;
//   - then most of the other clients call the rest for 10 s: the session set-ups the server carries per second.
// An answer the benchmark did not expect (a `ServerError`, a closed connection, a failed send, an event out of
// turn) ends it at once with that answer; every phase has a deadline.
//
// Usage: bench_signaling [clients] [round trips] [--one-address]
//   --one-address: every client from 127.0.0.1, as the benchmark once ran; the server then refuses most
//   session requests, and the run ends with its answer.
// Open files: the benchmark and the server each hold one per client and a few more (clients + 64); the
// benchmark raises its soft limit to the hard one, which the server inherits, and says when that is too low.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "phase_watch.hpp"
#include "process_usage.hpp"
#include "raw_signaling_client.hpp"
#include "server_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace brivel::signaling;
using brivel::bench::cpu_seconds;
using brivel::bench::PhaseWatch;
using brivel::bench::resident_kib;
using brivel::signaling::test::RawSignalingClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t connects_at_once = 256;
constexpr std::size_t event_loops = 4;
constexpr std::size_t round_trip_callers = 100;
// Open files beyond one per client: the event loops, standard streams, the server's pipe and listening socket.
constexpr rlim_t spare_files = 64;
// The server's pace for one connection's `DurezudTo` is a burst of 20, then one per 300 ms, counted when a
// request arrives; the callers keep to it with a margin for requests that arrive closer together than they went.
constexpr std::size_t durezud_burst = 20;
constexpr auto durezud_interval = 330ms;
// The load's callers start one request after another at that interval (no burst), so that the rate is the one
// they keep up.
constexpr auto load_duration = 10s;
// How long any one event may take to come, even under the heaviest load.
constexpr auto event_limit = 30s;

// The address client `index` connects from: 127.0.x.y with x from 1, y from 1 to 254.
constexpr std::size_t addresses_per_block = 254;
constexpr std::size_t most_clients = 255 * addresses_per_block;

asio::ip::address client_address(std::size_t index, bool one_address) {
    if (one_address) return asio::ip::address_v4::loopback();
    const auto x = static_cast<unsigned>(1 + index / addresses_per_block);
    const auto y = static_cast<unsigned>(1 + index % addresses_per_block);
    return asio::ip::address_v4((127u << 24) | (x << 8) | y);
}

void stop_server(pid_t pid, int signal_number) {
    if (pid <= 0) return;
    ::kill(pid, signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Raises the soft limit on open files to the hard one; the text says what is missing when even that is short.
std::optional<std::string> raise_descriptor_limit(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fmt::format("cannot read the open-file limit");
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        return fmt::format(
            "{} open files are needed (one per client and {} more, in this process and in the server), but the "
            "hard limit is {}: raise it (ulimit -Hn, as root) or ask for fewer clients",
            needed, spare_files, limit.rlim_max);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return std::nullopt;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fmt::format("cannot raise the open-file limit to {}", needed);
    return std::nullopt;
}

std::string describe(const SignalingEvent& event) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ServerError>)
                return fmt::format("the server's error \"{}\"", value.message);
            if constexpr (std::is_same_v<T, Registered>) return fmt::format("Registered {}", value.id);
            if constexpr (std::is_same_v<T, IncomingOffer>)
                return fmt::format("IncomingOffer of session {} from {}", value.session, value.from);
            if constexpr (std::is_same_v<T, SessionOpened>)
                return fmt::format("SessionOpened {} with {}", value.session, value.target);
            if constexpr (std::is_same_v<T, PeerCandidates>)
                return fmt::format("PeerCandidates of session {}", value.session);
            if constexpr (std::is_same_v<T, RelayInfo>) return fmt::format("RelayInfo of session {}", value.session);
            if constexpr (std::is_same_v<T, Online>) return "Online";
        },
        event);
}

// Keeps one connection's `DurezudTo` within a pace of `burst` at once, then one per `interval` (a token bucket
// kept by the time the next request is due).
class RequestPace {
public:
    RequestPace(std::size_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

    // When the next request may go; it counts as sent then.
    Clock::time_point next() {
        const auto earliest = std::max(Clock::now(), due_ - interval_ * static_cast<Clock::rep>(burst_ - 1));
        due_ = std::max(due_, earliest) + interval_;
        return earliest;
    }

private:
    std::size_t burst_;
    Clock::duration interval_;
    Clock::time_point due_{};
};

struct Client {
    std::unique_ptr<RawSignalingClient> connection;
    std::size_t index = 0;
    std::uint64_t id = 0;  // 0 until registered
    std::size_t loop = 0;
    asio::ip::address address;
};

// Times of one session's set-up, in milliseconds: until `SessionOpened` and until the caller's `RelayInfo`.
struct SetUpTimes {
    double round_trip = 0;
    double set_up = 0;
};

class Bench {
public:
    Bench(std::size_t client_count, bool one_address) : clients_(client_count), one_address_(one_address) {
        for (std::size_t i = 0; i < event_loops; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*loops_.back()));
        }
        for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
        watch_.on_failure([this] { stop_server(server_pid_.load(), SIGKILL); });
    }

    PhaseWatch& watch() { return watch_; }
    std::vector<Client>& clients() { return clients_; }
    asio::io_context& loop(std::size_t index) { return *loops_[index % loops_.size()]; }
    void set_server(pid_t pid, asio::ip::tcp::endpoint endpoint) {
        server_pid_ = pid;
        server_ = endpoint;
    }
    // From now on a closed connection is the end of the run, not a failure.
    void finish() { finished_ = true; }

    [[noreturn]] void fail(const Client& client, std::string_view what, std::string_view answer) {
        const auto id = client.id == 0 ? std::string() : fmt::format(", ID {}", client.id);
        watch_.fail(fmt::format("client {} ({}{}) {}: {}", client.index, client.address.to_string(), id, what, answer));
    }

    // Connects and registers clients [first, last), one after the other, on one event loop.
    asio::awaitable<void> connect_range(std::size_t first, std::size_t last, std::size_t loop) {
        for (std::size_t i = first; i < last && !finished_; ++i) {
            Client& client = clients_[i];
            client.index = i;
            client.loop = loop;
            client.address = client_address(i, one_address_);
            client.connection = co_await RawSignalingClient::open(server_, client.address);
            if (!client.connection) fail(client, "connecting", "the connection or its opening handshake failed");
            const SignalingRequest registration = Register{};
            if (!co_await client.connection->send(registration))
                fail(client, "sending Register", client.connection->failure());
            const auto registered = co_await expect<Registered>(client, "Registered");
            client.id = registered.id;
            ++registered_;
        }
    }
    std::size_t registered() const { return registered_.load(); }

    // The clients from `first` on answer every offer from now on, as PCs that accept do.
    void start_answering(std::size_t first) {
        for (std::size_t i = first; i < clients_.size(); ++i) {
            callees_.push_back(&clients_[i]);
            asio::co_spawn(loop(clients_[i].loop), answer_offers(clients_[i]), asio::detached);
        }
    }

    // Answers every offer as a PC that accepts does, until the run is finished.
    asio::awaitable<void> answer_offers(Client& callee) {
        for (;;) {
            auto event = co_await callee.connection->next(std::chrono::hours(1));
            if (!event) {
                if (finished_) co_return;
                fail(callee, "waiting for offers", callee.connection->failure());
            }
            if (const auto* offer = std::get_if<IncomingOffer>(&*event)) {
                const SignalingRequest answer = OfferAnswer{offer->session, true};
                if (!co_await callee.connection->send(answer))
                    fail(callee, "sending OfferAnswer", callee.connection->failure());
                const SignalingRequest candidates = Candidates{offer->session, {candidate_of(callee)}};
                if (!co_await callee.connection->send(candidates))
                    fail(callee, "sending Candidates", callee.connection->failure());
            } else if (!std::holds_alternative<PeerCandidates>(*event) && !std::holds_alternative<RelayInfo>(*event)) {
                fail(callee, "answering offers", describe(*event));
            }
        }
    }

    // Sets up sessions from `caller`, each with the next of the called clients from `first_callee` on, at `pace`
    // and after `delay`: `count` of them, or as many as are due before `until`.
    asio::awaitable<void> call(Client& caller, std::size_t first_callee, RequestPace pace, std::size_t count,
                               Clock::duration delay, Clock::time_point until, std::vector<SetUpTimes>* times) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        for (std::size_t round = 0; round < count; ++round) {
            const auto due = pace.next();
            if (due >= until) break;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            times->push_back(co_await set_up(caller, *callees_[(first_callee + round) % callees_.size()]));
            ++set_ups_;
        }
    }
    std::size_t set_ups() const { return set_ups_.load(); }

private:
    static asio::ip::udp::endpoint candidate_of(const Client& client) { return {client.address, 40'000}; }

    template <typename T>
    asio::awaitable<T> expect(Client& client, std::string_view what) {
        auto event = co_await client.connection->next(event_limit);
        if (!event) fail(client, fmt::format("waiting for {}", what), client.connection->failure());
        if (auto* wanted = std::get_if<T>(&*event)) co_return std::move(*wanted);
        fail(client, fmt::format("waiting for {}", what), describe(*event));
    }

    // One session set up from `caller` with `callee`, as the calling PC sets it up.
    asio::awaitable<SetUpTimes> set_up(Client& caller, const Client& callee) {
        const auto start = Clock::now();
        const SignalingRequest request = DurezudTo{callee.id};
        if (!co_await caller.connection->send(request)) fail(caller, "sending DurezudTo", caller.connection->failure());
        const auto opened = co_await expect<SessionOpened>(caller, fmt::format("SessionOpened with {}", callee.id));
        if (opened.target != callee.id) fail(caller, "waiting for SessionOpened", describe(opened));
        const auto round_trip = Clock::now() - start;
        const SignalingRequest candidates = Candidates{opened.session, {candidate_of(caller)}};
        if (!co_await caller.connection->send(candidates))
            fail(caller, "sending Candidates", caller.connection->failure());
        const auto peer = co_await expect<PeerCandidates>(caller, fmt::format("PeerCandidates of {}", opened.session));
        if (peer.session != opened.session) fail(caller, "waiting for PeerCandidates", describe(peer));
        const auto relay = co_await expect<RelayInfo>(caller, fmt::format("RelayInfo of {}", opened.session));
        if (relay.session != opened.session) fail(caller, "waiting for RelayInfo", describe(relay));
        co_return SetUpTimes{std::chrono::duration<double, std::milli>(round_trip).count(),
                             std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    }

    PhaseWatch watch_{"bench_signaling"};
    std::vector<Client> clients_;
    std::vector<const Client*> callees_;
    const bool one_address_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<pid_t> server_pid_{0};
    asio::ip::tcp::endpoint server_;
    std::atomic<bool> finished_{false};
    std::atomic<std::size_t> registered_{0};
    std::atomic<std::size_t> set_ups_{0};
};

std::size_t argument(const std::vector<std::string>& arguments, std::size_t index, std::size_t fallback) {
    if (arguments.size() <= index) return fallback;
    std::size_t value = fallback;
    std::from_chars(arguments[index].data(), arguments[index].data() + arguments[index].size(), value);
    return value;
}

double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// Runs `calls` (one coroutine per caller) to their end on the callers' loops; their set-up times.
template <typename MakeCall>
std::vector<SetUpTimes> run_callers(Bench& bench, std::size_t first, std::size_t last, MakeCall make_call) {
    std::vector<std::vector<SetUpTimes>> times(last - first);
    std::vector<std::future<void>> calls;
    for (std::size_t i = first; i < last; ++i) {
        auto& caller = bench.clients()[i];
        calls.push_back(
            asio::co_spawn(bench.loop(caller.loop), make_call(caller, i, &times[i - first]), asio::use_future));
    }
    for (auto& call : calls) call.get();
    std::vector<SetUpTimes> all;
    for (const auto& list : times) all.insert(all.end(), list.begin(), list.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    bool one_address = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--one-address") {
            one_address = true;
        } else {
            arguments.emplace_back(argv[i]);
        }
    }
    const std::size_t client_count = argument(arguments, 0, 10'000);
    const std::size_t round_trips = argument(arguments, 1, 2'000);
    if (client_count < 4 || client_count > most_clients) {
        std::fprintf(stderr, "bench_signaling: between 4 and %zu clients\n", most_clients);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Bench bench(client_count, one_address);
    auto& watch = bench.watch();
    if (auto missing = raise_descriptor_limit(client_count + spare_files)) watch.fail(*missing);

    // The first half of the clients call, the other half are called.
    const std::size_t callee_start = client_count / 2;
    const std::size_t first_callers = std::min(round_trip_callers, callee_start / 2);

    watch.begin("starting the server", 30s);
    const auto server =
        brivel::bench::spawn_server({BRIVEL_SIGNALING_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--idle-seconds",
                                     "3600", "--max-connections", std::to_string(client_count + 100)});
    if (!server) watch.fail(server.error());
    bench.set_server(server->pid, {asio::ip::make_address(server->address), server->port});
    watch.end();
    std::this_thread::sleep_for(200ms);
    const long rss_before = resident_kib(server->pid);

    watch.begin(fmt::format("connecting and registering {} clients", client_count),
                std::chrono::seconds(60 + client_count / 100),
                [&] { return fmt::format("{} of them registered", bench.registered()); });
    const auto connect_start = Clock::now();
    {
        const std::size_t per_task = (client_count + connects_at_once - 1) / connects_at_once;
        std::vector<std::future<void>> connecting;
        for (std::size_t first = 0, task = 0; first < client_count; first += per_task, ++task) {
            connecting.push_back(
                asio::co_spawn(bench.loop(task),
                               bench.connect_range(first, std::min(first + per_task, client_count), task % event_loops),
                               asio::use_future));
        }
        for (auto& done : connecting) done.get();
    }
    const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
    watch.end();
    std::this_thread::sleep_for(500ms);
    const long rss_after = resident_kib(server->pid);
    const std::size_t held = bench.registered();
    fmt::print("clients {}, each from {}, registered in {:.1f} s\n", held,
               one_address ? "127.0.0.1" : "a loopback address of its own", connect_seconds);
    fmt::print("server RSS {} KiB before, {} KiB with the clients\n", rss_before, rss_after);
    std::fflush(stdout);

    bench.start_answering(callee_start);
    // Each caller starts its round of the called clients at a place of its own, so that the callers spread over
    // them and no caller asks for the same one twice before it has asked for every other.
    const auto first_callee = [&](std::size_t caller) { return caller * 7919; };

    const std::size_t rounds_per_caller = std::max<std::size_t>(1, round_trips / first_callers);
    watch.begin(fmt::format("{} callers setting up {} sessions each", first_callers, rounds_per_caller),
                60s + durezud_interval * rounds_per_caller, [&] {
                    return fmt::format("{} of {} set-ups done", bench.set_ups(), first_callers * rounds_per_caller);
                });
    const auto round_trip_times =
        run_callers(bench, 0, first_callers, [&](Client& caller, std::size_t index, std::vector<SetUpTimes>* times) {
            return bench.call(caller, first_callee(index), RequestPace(durezud_burst, durezud_interval),
                              rounds_per_caller, Clock::duration::zero(), Clock::time_point::max(), times);
        });
    watch.end();
    std::vector<double> round_trip_ms;
    for (const auto& times : round_trip_times) round_trip_ms.push_back(times.round_trip);
    fmt::print("round trips {} (p50 {:.3f} ms, p99 {:.3f} ms)\n", round_trip_ms.size(), percentile(round_trip_ms, 50),
               percentile(round_trip_ms, 99));
    std::fflush(stdout);

    // The load: every other caller sets sessions up at one per interval, their starts spread over the first one.
    const std::size_t load_callers = callee_start - first_callers;
    const std::size_t done_before = bench.set_ups();
    const double server_cpu_before = cpu_seconds(server->pid);
    const auto load_start = Clock::now();
    const auto load_end = load_start + load_duration;
    watch.begin(fmt::format("{} callers setting up sessions for {} s", load_callers, load_duration.count()),
                load_duration + event_limit + 30s,
                [&] { return fmt::format("the set-ups under way to end ({} done)", bench.set_ups() - done_before); });
    const auto load_times = run_callers(
        bench, first_callers, callee_start, [&](Client& caller, std::size_t index, std::vector<SetUpTimes>* times) {
            const auto delay = durezud_interval * static_cast<Clock::rep>(index - first_callers) /
                               static_cast<Clock::rep>(load_callers);
            return bench.call(caller, first_callee(index), RequestPace(1, durezud_interval), SIZE_MAX, delay, load_end,
                              times);
        });
    const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
    const double server_cpu = cpu_seconds(server->pid) - server_cpu_before;
    watch.end();
    std::vector<double> set_up_ms;
    for (const auto& times : load_times) set_up_ms.push_back(times.set_up);
    const double offered = static_cast<double>(load_callers) / std::chrono::duration<double>(durezud_interval).count();
    const double carried =
        static_cast<double>(load_times.size()) / std::chrono::duration<double>(load_duration).count();
    fmt::print(
        "load: {} callers, each at most one set-up per {} ms (up to {:.0f}/s): {} set-ups begun in {} s, all ended "
        "after {:.1f} s; set-up p50 {:.1f} ms, p99 {:.1f} ms; server CPU {:.2f} cores\n",
        load_callers, durezud_interval.count(), offered, load_times.size(), load_duration.count(), load_seconds,
        percentile(set_up_ms, 50), percentile(set_up_ms, 99), server_cpu / load_seconds);

    bench.finish();
    watch.begin("stopping the server", 30s);
    stop_server(server->pid, SIGTERM);
    watch.end();
    fmt::print("FIGURE signaling_clients {}\n", held);
    fmt::print("FIGURE signaling_kib_per_client {:.2f}\n",
               held == 0 ? 0.0 : static_cast<double>(rss_after - rss_before) / static_cast<double>(held));
    fmt::print("FIGURE signaling_rtt_p99_ms {:.3f}\n", percentile(round_trip_ms, 99));
    fmt::print("FIGURE signaling_session_setups_per_s {:.0f}\n", carried);
    std::fflush(stdout);
    // The clients' connections and tasks end with the process; nothing waits for them.
    std::_Exit(0);
}
