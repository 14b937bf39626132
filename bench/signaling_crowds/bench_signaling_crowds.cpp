// Starts brivel-signaling on loopback, with the limits it ships with, and sets crowds of networks on it: each network
// is a loopback address of its own (127.x.y.z, every one a source of its own to the server), and each scenario
// measures what the server's per-source limits leave them, as the README's "What it does not do" states it.
//
// Usage: bench_signaling_crowds SCENARIO [numbers...]
//   networks [N=1] [seconds=150] [workers=20]
//       N networks ask about fresh IDs as fast as the server answers (each of `workers` connections per network
//       registers, asks three `Presence` of 50 IDs, the most a connection may ask at once, and closes, over and
//       over; after a refusal it waits a second). Once a second the first network also registers a PC with an ID
//       of its own, as a PC behind it coming back does. Counts the distinct IDs learned, by the minute.
//   moved-pc
//       Two PCs go silent at once (they stop reading and sending, as a connection whose network went away). Each
//       comes back from another address after 65 s, as its client does (60 s of silence, then its 5 s pause), and
//       retries as the client does (its 5 s pause after every attempt). Meanwhile a stranger that knows the
//       second PC's ID asks for it once a second from 100 s on.
//   silent-holder [own network back after=1] [stranger from=0]
//       Three PCs go silent at once. A stranger asks for the first one's ID once a second from `stranger from`
//       seconds on, so the server checks that holder and drops it, while the PC itself comes back from another
//       address as in moved-pc (at 65 s, then every 5 s); the second one's only asker is that PC, back from another
//       address the same way (nobody asks before, so its holder goes after the idle time-out); the third comes back
//       from its own address (the source of its silent connection) `own network back after` seconds in, while the
//       dead connection is still open, and then every 5 s. Shows when the server closed each silent connection
//       (watched without reading from it) and when each asker got the ID.
//   crowd-office [networks=400] [office IDs=8000] [seconds=180] [workers=4] [attack after=25] [pause ms=0]
//       An office polls its places as its PCs do (50 IDs per PC every 10 s, all from one address); `attack after`
//       seconds later (the server counts its minutes from the office's first question) the networks start asking
//       about fresh IDs as fast as they are answered (after a refusal each connection waits 5 s, and `pause` after
//       every answered round of three). Counts the office's polls answered and refused.
//   presence-fill [networks=125000] [seconds=200]
//       Networks that each register once, ask about two fresh IDs and leave; once a second a new network
//       registers a PC with an ID of its own and another asks about one ID, and an office polls 1,000 places.
//       Shows when new networks are refused, and for how long.
//   churn-office [churning networks=480] [office PCs=500] [workers=2]
//       An office's PCs, connected for 20 s, all drop at once; from then on the churning networks' connections
//       register and close at once. Every 10 s a stranger asks for each of the office's IDs: those still kept
//       are refused, those pushed out are handed over.
//   one-time-office [networks=290000] [office PCs=50] [apart=0]
//       As churn-office, with networks that each register once and leave; the office's IDs are asked for every
//       2 s. With apart=1 each of the office's PCs is on a network of its own.
// The figures come last, as "FIGURE <name> <value>". An answer a scenario does not expect ends it at once with
// that answer; every phase has a deadline. The server's log goes to bench_signaling_crowds_server.log in the
// system's temporary folder.
// Open files: the benchmark raises its limit (root raises the hard one as well); the server inherits it.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

#include "brivel/signaling/client_timings.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "phase_watch.hpp"
#include "raw_signaling_client.hpp"
#include "server_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace brivel::signaling;
using brivel::bench::PhaseWatch;
using brivel::signaling::test::RawSignalingClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Three event loops and the server's one thread: four cores at most.
constexpr std::size_t event_loops = 3;
// How long any one answer may take to come, even under the heaviest load.
constexpr auto event_limit = 30s;
// What one connection may ask: 50 IDs in a `Presence`, three at once.
constexpr std::size_t ids_per_presence = 50;
constexpr std::size_t presences_per_connection = 3;
// The client's timings: it gives a silent connection up after 60 s, pauses 5 s after every attempt to connect,
// and polls its places every 10 s (the desktop app's presence pause).
constexpr auto client_silence = client_reader_silence;
constexpr auto client_pause = client_supervisor_pause;
constexpr auto poll_period = 10s;
// A connected client sends a heartbeat and a ping every 20 s (the desktop app's heartbeat period).
constexpr auto client_heartbeat = 20s;
// Far more than any scenario holds open at once, in this process and in the server.
constexpr rlim_t open_files = 200'000;
// Networks that come once (each registers, perhaps asks, and leaves) are handled this many at a time.
constexpr std::size_t concurrent_newcomers = 192;

// Network `index`: 127.x.y.z with x from 1, y from 0 to 255 and z from 1 to 254.
constexpr std::size_t addresses_per_block = 256 * 254;
constexpr std::size_t most_sources = 254 * addresses_per_block;

asio::ip::address source_address(std::size_t index) {
    const auto block = static_cast<unsigned>(1 + index / addresses_per_block);
    const auto middle = static_cast<unsigned>((index / 254) % 256);
    const auto last = static_cast<unsigned>(1 + index % 254);
    return asio::ip::address_v4((127u << 24) | (block << 16) | (middle << 8) | last);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string describe(const SignalingEvent& event) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ServerError>)
                return fmt::format("the server's error \"{}\"", value.message);
            if constexpr (std::is_same_v<T, Registered>) return fmt::format("Registered {}", value.id);
            if constexpr (std::is_same_v<T, IncomingOffer>) return fmt::format("IncomingOffer from {}", value.from);
            if constexpr (std::is_same_v<T, SessionOpened>) return fmt::format("SessionOpened with {}", value.target);
            if constexpr (std::is_same_v<T, PeerCandidates>) return "PeerCandidates";
            if constexpr (std::is_same_v<T, RelayInfo>) return "RelayInfo";
            if constexpr (std::is_same_v<T, Online>) return "Online";
        },
        event);
}

// Counts by the second since a scenario's start; safe from any thread.
class Timeline {
public:
    static constexpr std::size_t slots = 1'200;

    explicit Timeline(Clock::time_point start) : start_(start) {}

    void add(std::uint64_t count = 1) {
        const auto second = static_cast<std::size_t>(std::max(0.0, seconds_between(start_, Clock::now())));
        slots_[std::min(second, slots - 1)] += count;
    }
    // Counted in the seconds [from, to).
    std::uint64_t between(std::size_t from, std::size_t to) const {
        std::uint64_t sum = 0;
        for (std::size_t second = from; second < std::min(to, slots); ++second) sum += slots_[second].load();
        return sum;
    }
    std::uint64_t total() const { return between(0, slots); }

private:
    Clock::time_point start_;
    std::array<std::atomic<std::uint64_t>, slots> slots_{};
};

// Moments of a few events, in seconds since a scenario's start, with what was answered; safe from any thread.
class Moments {
public:
    struct Moment {
        double at = 0;
        bool granted = false;
        std::string note;
    };

    explicit Moments(Clock::time_point start) : start_(start) {}

    void add(bool granted, std::string note = {}) {
        std::lock_guard lock(mutex_);
        moments_.push_back({seconds_between(start_, Clock::now()), granted, std::move(note)});
    }
    std::vector<Moment> all() const {
        std::lock_guard lock(mutex_);
        auto sorted = moments_;
        std::sort(sorted.begin(), sorted.end(), [](const Moment& a, const Moment& b) { return a.at < b.at; });
        return sorted;
    }
    // The spans in which every moment was a refusal: [first refused, first granted after it).
    std::vector<std::pair<double, double>> refused_spans() const {
        std::vector<std::pair<double, double>> spans;
        std::optional<double> from;
        double last = 0;
        for (const Moment& moment : all()) {
            if (!moment.granted && !from) from = moment.at;
            if (moment.granted && from) {
                spans.emplace_back(*from, moment.at);
                from.reset();
            }
            last = moment.at;
        }
        if (from) spans.emplace_back(*from, last);
        return spans;
    }

private:
    Clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<Moment> moments_;
};

// What the server answered to a `Register`.
enum class Answer { granted, paced, kept, in_use };

struct Registration {
    std::unique_ptr<RawSignalingClient> connection;
    Answer answer = Answer::granted;
    std::uint64_t id = 0;
    long long seconds_left = 0;  // of an ID kept for another network
};

const std::string& kept_prefix() {
    static const std::string prefix = [] {
        std::string text = id_kept_text(0);
        return text.substr(0, text.rfind("up to ") + std::strlen("up to "));
    }();
    return prefix;
}

class Crowds {
public:
    Crowds() {
        for (std::size_t i = 0; i < event_loops; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*loops_.back()));
        }
        for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
        watch_.on_failure([this] { stop_server(SIGKILL); });
    }

    PhaseWatch& watch() { return watch_; }
    [[noreturn]] void fail(std::string_view text) { watch_.fail(text); }

    // Runs `task` on the next event loop.
    std::future<void> spawn(asio::awaitable<void> task) {
        return asio::co_spawn(*loops_[next_loop_++ % loops_.size()], std::move(task), asio::use_future);
    }

    // Fresh IDs, never asked about before: `count` of them from the one returned on.
    std::uint64_t fresh_ids(std::size_t count) { return next_id_.fetch_add(count); }
    // Networks never used before: `count` of them from the one returned on.
    std::size_t new_sources(std::size_t count) {
        const std::size_t first = next_source_.fetch_add(count);
        if (first + count > most_sources) fail(fmt::format("more than {} networks asked for", most_sources));
        return first;
    }

    void start_server() {
        watch_.begin("starting the server", 30s);
        const auto log_path = std::filesystem::temp_directory_path() / "bench_signaling_crowds_server.log";
        const auto server = brivel::bench::spawn_server(
            {BRIVEL_SIGNALING_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--max-connections", "60000"}, log_path);
        if (!server) fail(server.error());
        server_pid_ = server->pid;
        server_ = {asio::ip::make_address(server->address), server->port};
        fmt::print("server {} (pid {}), its log in {}\n", server_.port(), server->pid, log_path.string());
        std::fflush(stdout);
        watch_.end();
    }

    // From now on a connection that ends is the end of the run, not a failure.
    void finish() { finished_ = true; }

    void stop_server(int signal_number) {
        const pid_t pid = server_pid_.exchange(0);
        if (pid <= 0) return;
        ::kill(pid, signal_number);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Opens a connection from `from` and registers, with `known` as the PC's own ID when there is one.
    asio::awaitable<Registration> register_from(asio::ip::address from, std::optional<std::uint64_t> known) {
        Registration result;
        result.connection = co_await RawSignalingClient::open(server_, from);
        if (!result.connection)
            fail(fmt::format("{}: the connection or its opening handshake failed", from.to_string()));
        const SignalingRequest request = Register{known};
        if (!co_await result.connection->send(request))
            fail(fmt::format("{}: sending Register: {}", from.to_string(), result.connection->failure()));
        auto event = co_await result.connection->next(event_limit);
        if (!event) fail(fmt::format("{}: waiting for Registered: {}", from.to_string(), result.connection->failure()));
        if (const auto* registered = std::get_if<Registered>(&*event);
            registered && (!known || registered->id == *known)) {
            result.id = registered->id;
            co_return result;
        }
        if (const auto* error = std::get_if<ServerError>(&*event)) {
            if (error->message == presence_paced_text) {
                result.answer = Answer::paced;
                co_return result;
            }
            if (error->message == id_in_use_text) {
                result.answer = Answer::in_use;
                co_return result;
            }
            if (error->message.starts_with(kept_prefix())) {
                result.answer = Answer::kept;
                const auto digits = std::string_view(error->message).substr(kept_prefix().size());
                std::from_chars(digits.data(), digits.data() + digits.size(), result.seconds_left);
                co_return result;
            }
        }
        fail(fmt::format("{}: registering{}: {}", from.to_string(),
                         known ? fmt::format(" with ID {}", *known) : std::string(), describe(*event)));
    }

    // Asks about `ids`: true when answered, false when the network has asked about too many.
    asio::awaitable<bool> ask(RawSignalingClient& connection, std::vector<std::uint64_t> ids, std::string_view who) {
        const SignalingRequest request = Presence{std::move(ids)};
        if (!co_await connection.send(request))
            fail(fmt::format("{}: sending Presence: {}", who, connection.failure()));
        auto event = co_await connection.next(event_limit);
        if (!event) fail(fmt::format("{}: waiting for Online: {}", who, connection.failure()));
        if (std::holds_alternative<Online>(*event)) co_return true;
        if (const auto* error = std::get_if<ServerError>(&*event); error && error->message == presence_paced_text) {
            co_return false;
        }
        fail(fmt::format("{}: waiting for Online: {}", who, describe(*event)));
    }

    // A connection from `from` registered as a PC without an ID yet, which is never refused.
    asio::awaitable<Registration> registered_from(asio::ip::address from) {
        auto registration = co_await register_from(from, std::nullopt);
        if (registration.answer != Answer::granted)
            fail(fmt::format("{}: a registration without an ID was refused", from.to_string()));
        co_return registration;
    }

    // One connection after another from `from` until `until`, each asking about fresh IDs as much as it may;
    // after a refusal it waits `pause`, after an answered round `between`. IDs answered go to `learned`, refusals
    // to `refused`.
    asio::awaitable<void> keep_asking(asio::ip::address from, Clock::time_point until, Clock::duration pause,
                                      Timeline& learned, Timeline& refused,
                                      Clock::duration between = Clock::duration::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const std::string who = from.to_string();
        while (Clock::now() < until) {
            auto connection = std::move((co_await registered_from(from)).connection);
            bool answered = true;
            for (std::size_t i = 0; i < presences_per_connection && answered && Clock::now() < until; ++i) {
                const std::uint64_t first = fresh_ids(ids_per_presence);
                std::vector<std::uint64_t> ids(ids_per_presence);
                for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = first + k;
                answered = co_await ask(*connection, std::move(ids), who);
                answered ? learned.add(ids_per_presence) : refused.add();
            }
            connection.reset();
            if (!answered || between > Clock::duration::zero()) {
                timer.expires_at(std::min(Clock::now() + (answered ? between : pause), until));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    }

    // A PC of an office polling its `ids` as the client does until `until`; each poll's answer goes to `polls`.
    asio::awaitable<void> poll_places(asio::ip::address from, std::vector<std::uint64_t> ids, Clock::duration delay,
                                      Clock::time_point until, Moments& polls) {
        auto connection = std::move((co_await registered_from(from)).connection);
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        const std::string who = fmt::format("office PC at {}", from.to_string());
        while (Clock::now() < until) {
            polls.add(co_await ask(*connection, ids, who));
            timer.expires_after(poll_period);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // Keeps reading from `connection` (and so answers the server's pings) until the process ends.
    asio::awaitable<void> keep_reading(std::unique_ptr<RawSignalingClient> connection, std::string who) {
        for (;;) {
            auto event = co_await connection->next(std::chrono::hours(1));
            if (!event && finished_) co_return;
            if (!event) fail(fmt::format("{} lost its connection: {}", who, connection->failure()));
        }
    }

    // As keep_reading, and sends a heartbeat and a ping as often as the client does, so that the connection
    // outlives the server's idle time-out.
    asio::awaitable<void> keep_alive(std::unique_ptr<RawSignalingClient> connection, std::string who) {
        std::shared_ptr<RawSignalingClient> shared = std::move(connection);
        asio::co_spawn(co_await asio::this_coro::executor, keep_sending_heartbeats(shared, who), asio::detached);
        for (;;) {
            auto event = co_await shared->next(std::chrono::hours(1));
            if (!event && finished_) co_return;
            if (!event) fail(fmt::format("{} lost its connection: {}", who, shared->failure()));
        }
    }

private:
    asio::awaitable<void> keep_sending_heartbeats(std::shared_ptr<RawSignalingClient> connection, std::string who) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(client_heartbeat);
            co_await timer.async_wait(asio::use_awaitable);
            const SignalingRequest heartbeat = Heartbeat{};
            const bool sent = co_await connection->send(heartbeat);
            if (!sent && finished_) co_return;
            if (!sent) fail(fmt::format("{}: sending a heartbeat: {}", who, connection->failure()));
            boost::system::error_code error;
            const boost::beast::websocket::ping_data payload;
            co_await connection->stream().async_ping(payload, asio::redirect_error(asio::use_awaitable, error));
            if (error && finished_) co_return;
            if (error) fail(fmt::format("{}: sending a ping: {}", who, error.message()));
        }
    }

    PhaseWatch watch_{"bench_signaling_crowds"};
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_loop_{0};
    std::atomic<pid_t> server_pid_{0};
    std::atomic<bool> finished_{false};
    asio::ip::tcp::endpoint server_;
    std::atomic<std::uint64_t> next_id_{100'000'000};
    std::atomic<std::size_t> next_source_{0};
};

void wait_all(std::vector<std::future<void>>& tasks) {
    for (auto& task : tasks) task.get();
    tasks.clear();
}

void sleep_until(Clock::time_point when) {
    std::this_thread::sleep_until(when);
}

void print_figure(std::string_view name, double value) {
    fmt::print("FIGURE {} {}\n", name, value);
}

// ---- networks: what N networks learn about which IDs are online, and a PC coming back to the first of them.

// Once a second until `until`, a PC behind `from` registers with an ID of its own.
asio::awaitable<void> register_own_ids(Crowds& crowds, asio::ip::address from, Clock::time_point until,
                                       Moments& own_ids, Timeline& learned) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto next = Clock::now(); next < until; next += 1s) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        auto registration = co_await crowds.register_from(from, crowds.fresh_ids(1));
        if (registration.answer != Answer::granted && registration.answer != Answer::paced) {
            crowds.fail("a PC registering with its own ID was refused for another reason than pacing");
        }
        own_ids.add(registration.answer == Answer::granted);
        if (registration.answer == Answer::granted) learned.add();
    }
}

void networks(Crowds& crowds, std::size_t count, std::size_t seconds, std::size_t workers) {
    const std::size_t first = crowds.new_sources(count);
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    Timeline learned(start), refused(start);
    Moments own_ids(start);
    std::vector<std::future<void>> tasks;
    crowds.watch().begin(fmt::format("{} networks asking for {} s", count, seconds), std::chrono::seconds(seconds + 60),
                         [&] { return fmt::format("{} IDs learned so far", learned.total()); });
    for (std::size_t network = 0; network < count; ++network) {
        for (std::size_t worker = 0; worker < workers; ++worker) {
            tasks.push_back(
                crowds.spawn(crowds.keep_asking(source_address(first + network), until, 1s, learned, refused)));
        }
    }
    // A PC behind the first network registering with its own ID, as one does on every reconnection.
    tasks.push_back(crowds.spawn(register_own_ids(crowds, source_address(first), until, own_ids, learned)));
    wait_all(tasks);
    crowds.watch().end();

    fmt::print("second  IDs learned  presence refused\n");
    for (std::size_t from = 0; from < seconds; from += 5) {
        fmt::print("{:>6}  {:>11}  {:>16}\n", from, learned.between(from, from + 5), refused.between(from, from + 5));
    }
    fmt::print("the first seconds, one by one:");
    for (std::size_t second = 0; second < std::min<std::size_t>(10, seconds); ++second) {
        fmt::print(" {}", learned.between(second, second + 1));
    }
    fmt::print("\n");
    // When the networks had learned 99% of what they may.
    std::size_t reached_nearly_all = 0;
    for (std::size_t second = 1; second <= std::min<std::size_t>(60, seconds); ++second) {
        if (learned.between(0, second) * 100 >= count * 10'000 * 99) {
            reached_nearly_all = second;
            break;
        }
    }
    std::size_t reached_all = 0;
    for (std::size_t second = 1; second <= std::min<std::size_t>(60, seconds); ++second) {
        if (learned.between(0, second) >= count * 10'000) {
            reached_all = second;
            break;
        }
    }
    const auto spans = own_ids.refused_spans();
    const auto own = own_ids.all();
    const auto own_granted = std::count_if(own.begin(), own.end(), [](const auto& moment) { return moment.granted; });
    fmt::print("a PC of the first network registering with its own ID once a second: {} granted, {} refused\n",
               own_granted, static_cast<std::ptrdiff_t>(own.size()) - own_granted);
    for (const auto& [from, to] : spans) fmt::print("  refused from {:.1f} s until {:.1f} s\n", from, to);
    print_figure("networks", static_cast<double>(count));
    for (std::size_t minute = 0; minute * 60 < seconds; ++minute) {
        print_figure(fmt::format("networks_learned_{}_{}s", minute * 60, minute * 60 + 60),
                     static_cast<double>(learned.between(minute * 60, minute * 60 + 60)));
    }
    print_figure("networks_seconds_to_learn_all_they_may", static_cast<double>(reached_all));
    print_figure("networks_seconds_to_learn_99_percent", static_cast<double>(reached_nearly_all));
    print_figure("networks_own_id_refused_from_s", spans.empty() ? -1.0 : spans.front().first);
    print_figure("networks_own_id_refused_until_s", spans.empty() ? -1.0 : spans.front().second);
}

// ---- moved-pc: PCs back from another address after their connection went silent.

// What a PC asking for an ID met, attempt by attempt.
struct Comeback {
    std::mutex mutex;
    std::vector<std::string> attempts;
    std::optional<double> first_answer_at;
    std::optional<double> granted_at;
    std::optional<long long> first_seconds_left;
    std::size_t in_use = 0;
    // Answers that end the run when met (pacing always does).
    std::vector<Answer> unexpected;
    // Whether the connection that got the ID sends heartbeats as the client does (else it only reads).
    bool keep_alive = false;
};

// Asks for `id` from `from` at `first`, and then again `pause` after every refusal, until granted or `until`; the
// connection that got it keeps reading (so answers the server's checks) to the end of the run.
asio::awaitable<void> ask_for_id(Crowds& crowds, asio::ip::address from, std::uint64_t id, Clock::time_point start,
                                 Clock::time_point first, Clock::duration pause, Clock::time_point until,
                                 Comeback& result, std::string who) {
    asio::steady_timer timer(co_await asio::this_coro::executor, first);
    co_await timer.async_wait(asio::use_awaitable);
    while (Clock::now() < until) {
        auto registration = co_await crowds.register_from(from, id);
        const double at = seconds_between(start, Clock::now());
        std::lock_guard lock(result.mutex);
        if (!result.first_answer_at) result.first_answer_at = at;
        switch (registration.answer) {
            case Answer::granted:
                result.attempts.push_back(fmt::format("{:.2f} s: granted", at));
                result.granted_at = at;
                if (result.keep_alive) {
                    asio::co_spawn(co_await asio::this_coro::executor,
                                   crowds.keep_alive(std::move(registration.connection), who), asio::detached);
                } else {
                    asio::co_spawn(co_await asio::this_coro::executor,
                                   crowds.keep_reading(std::move(registration.connection), who), asio::detached);
                }
                co_return;
            case Answer::kept:
                result.attempts.push_back(
                    fmt::format("{:.2f} s: kept for up to {} more seconds", at, registration.seconds_left));
                if (!result.first_seconds_left) result.first_seconds_left = registration.seconds_left;
                break;
            case Answer::in_use:
                result.attempts.push_back(fmt::format("{:.2f} s: in use", at));
                ++result.in_use;
                break;
            case Answer::paced:
                crowds.fail(fmt::format("{}: asking for its ID was paced", who));
        }
        if (std::find(result.unexpected.begin(), result.unexpected.end(), registration.answer) !=
            result.unexpected.end()) {
            crowds.fail(fmt::format("{} asking for ID {}: {}, which this scenario does not expect", who, id,
                                    result.attempts.back()));
        }
        registration.connection.reset();
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> register_two(Crowds& crowds, asio::ip::address a, asio::ip::address b, Registration& one,
                                   Registration& two) {
    one = co_await crowds.registered_from(a);
    two = co_await crowds.registered_from(b);
}

void moved_pc(Crowds& crowds) {
    const std::size_t first = crowds.new_sources(5);
    Registration silent, other_silent;
    crowds.watch().begin("registering the PCs", 30s);
    crowds.spawn(register_two(crowds, source_address(first), source_address(first + 1), silent, other_silent)).get();
    crowds.watch().end();
    // From now on neither connection reads or sends: as far as the server can tell, their networks went away.
    const auto start = Clock::now();
    const auto back_at = start + client_silence + client_pause;
    const auto until = start + 150s;
    Comeback moved, other_moved, stranger;
    crowds.watch().begin("the PCs coming back", 170s);
    std::vector<std::future<void>> tasks;
    tasks.push_back(crowds.spawn(ask_for_id(crowds, source_address(first + 2), silent.id, start, back_at, client_pause,
                                            until, moved, "the moved PC")));
    tasks.push_back(crowds.spawn(ask_for_id(crowds, source_address(first + 3), other_silent.id, start, back_at,
                                            client_pause, until, other_moved, "the second moved PC")));
    tasks.push_back(crowds.spawn(ask_for_id(crowds, source_address(first + 4), other_silent.id, start, start + 100s, 1s,
                                            until, stranger, "the stranger")));
    wait_all(tasks);
    crowds.watch().end();
    const auto show = [](std::string_view who, Comeback& result) {
        fmt::print("{}:\n", who);
        for (const auto& attempt : result.attempts) fmt::print("  {}\n", attempt);
    };
    show(fmt::format("the moved PC (ID {}), back from another network", silent.id), moved);
    show(fmt::format("the second moved PC (ID {}), back from another network", other_silent.id), other_moved);
    show(fmt::format("a stranger asking for ID {} once a second", other_silent.id), stranger);
    print_figure("moved_pc_first_ask_s", seconds_between(start, back_at));
    print_figure("moved_pc_seconds_left_at_first_ask", static_cast<double>(moved.first_seconds_left.value_or(-1)));
    print_figure("moved_pc_id_back_s", moved.granted_at.value_or(-1));
    print_figure("stranger_took_id_s", stranger.granted_at.value_or(-1));
    print_figure("second_moved_pc_id_back_s", other_moved.granted_at.value_or(-1));
    print_figure("second_moved_pc_refused_in_use", static_cast<double>(other_moved.in_use));
}

// ---- silent-holder: what asking for a silent PC's ID does to its holder, and who gets the ID then.

// Watches the socket `fd` without reading from it (the connection stays silent) until the server closes it or
// `until`; the moment, in seconds since `start`, goes to `closed_at`.
asio::awaitable<void> watch_closed(int fd, Clock::time_point start, Clock::time_point until,
                                   std::optional<double>& closed_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (Clock::now() < until) {
        pollfd watched{.fd = fd, .events = POLLRDHUP, .revents = 0};
        if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            closed_at = seconds_between(start, Clock::now());
            co_return;
        }
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> register_all(Crowds& crowds, std::vector<asio::ip::address> from,
                                   std::vector<Registration>& pcs) {
    for (const auto& address : from) pcs.push_back(co_await crowds.registered_from(address));
}

void silent_holder(Crowds& crowds, std::size_t own_back_after, std::size_t stranger_from) {
    const std::size_t first = crowds.new_sources(6);
    const auto asked = source_address(first), alone = source_address(first + 1), own = source_address(first + 2);
    std::vector<Registration> silent;
    crowds.watch().begin("registering the PCs", 30s);
    crowds.spawn(register_all(crowds, {asked, alone, own}, silent)).get();
    crowds.watch().end();
    const auto socket_of = [](Registration& pc) {
        return boost::beast::get_lowest_layer(pc.connection->stream()).socket().native_handle();
    };
    // From now on none of the three connections reads or sends.
    const auto start = Clock::now();
    const auto back_at = start + client_silence + client_pause;
    const auto own_back_at = start + std::chrono::seconds(own_back_after);
    const auto until = start + 150s;
    std::optional<double> asked_closed, alone_closed, own_closed;
    Comeback stranger, moved, alone_moved, own_back;
    // Nobody but the PC asks for the second ID, so it is only ever kept or handed back; the PC back on its own
    // network finds its dead connection checked and gets its ID on its first attempt.
    alone_moved.unexpected = {Answer::in_use};
    own_back.unexpected = {Answer::in_use, Answer::kept};
    // Whoever gets an ID holds it to the end of the run, as a PC that sends its heartbeats does.
    for (Comeback* asker : {&stranger, &moved, &alone_moved, &own_back}) asker->keep_alive = true;
    crowds.watch().begin("asking for the silent PCs' IDs", 170s);
    std::vector<std::future<void>> tasks;
    tasks.push_back(crowds.spawn(watch_closed(socket_of(silent[0]), start, until, asked_closed)));
    tasks.push_back(crowds.spawn(watch_closed(socket_of(silent[1]), start, until, alone_closed)));
    tasks.push_back(crowds.spawn(watch_closed(socket_of(silent[2]), start, until, own_closed)));
    tasks.push_back(
        crowds.spawn(ask_for_id(crowds, source_address(first + 3), silent[0].id, start,
                                start + std::chrono::seconds(stranger_from), 1s, until, stranger, "the stranger")));
    tasks.push_back(crowds.spawn(ask_for_id(crowds, source_address(first + 4), silent[0].id, start, back_at,
                                            client_pause, until, moved, "the moved PC")));
    tasks.push_back(crowds.spawn(ask_for_id(crowds, source_address(first + 5), silent[1].id, start, back_at,
                                            client_pause, until, alone_moved, "the moved PC nobody else asks for")));
    tasks.push_back(crowds.spawn(ask_for_id(crowds, own, silent[2].id, start, own_back_at, client_pause, until,
                                            own_back, "the PC back on its own network")));
    wait_all(tasks);
    crowds.watch().end();
    const auto show = [](std::string_view who, Comeback& result) {
        fmt::print("{}:\n", who);
        for (const auto& attempt : result.attempts) fmt::print("  {}\n", attempt);
    };
    const auto closed = [](std::string_view what, const std::optional<double>& at) {
        fmt::print("{}: {}\n", what, at ? fmt::format("closed by the server at {:.2f} s", *at) : "still open");
    };
    closed(fmt::format("the silent connection holding ID {}", silent[0].id), asked_closed);
    show(fmt::format("a stranger asking for ID {} once a second from {} s on", silent[0].id, stranger_from), stranger);
    show(fmt::format("its PC (ID {}), back from another network", silent[0].id), moved);
    closed(fmt::format("the silent connection holding ID {}", silent[1].id), alone_closed);
    show(fmt::format("its PC (ID {}), back from another network, nobody else asking", silent[1].id), alone_moved);
    closed(fmt::format("the silent connection holding ID {}", silent[2].id), own_closed);
    show(fmt::format("its PC (ID {}), back on its own network", silent[2].id), own_back);
    print_figure("silent_holder_dropped_s", asked_closed.value_or(-1));
    print_figure("silent_stranger_first_ask_s", static_cast<double>(stranger_from));
    print_figure("silent_stranger_first_answer_s", stranger.first_answer_at.value_or(-1));
    print_figure("silent_stranger_seconds_left_at_first_answer",
                 static_cast<double>(stranger.first_seconds_left.value_or(-1)));
    print_figure("silent_stranger_took_id_s", stranger.granted_at.value_or(-1));
    print_figure("silent_moved_pc_first_ask_s", seconds_between(start, back_at));
    print_figure("silent_moved_pc_seconds_left_at_first_ask",
                 static_cast<double>(moved.first_seconds_left.value_or(-1)));
    print_figure("silent_moved_pc_id_back_s", moved.granted_at.value_or(-1));
    print_figure("silent_moved_pc_refused_in_use", static_cast<double>(moved.in_use));
    print_figure("silent_alone_holder_dropped_s", alone_closed.value_or(-1));
    print_figure("silent_alone_moved_pc_id_back_s", alone_moved.granted_at.value_or(-1));
    print_figure("silent_own_network_first_ask_s", static_cast<double>(own_back_after));
    print_figure("silent_own_holder_dropped_s", own_closed.value_or(-1));
    print_figure("silent_own_network_id_back_s", own_back.granted_at.value_or(-1));
    print_figure("silent_own_network_waited_s",
                 own_back.granted_at ? *own_back.granted_at - static_cast<double>(own_back_after) : -1.0);
}

// ---- crowd-office: networks asking about fresh IDs against an office polling its places.

void print_polls(const Moments& polls, double from, double to, double step) {
    const auto all = polls.all();
    fmt::print("second  office polls answered  refused\n");
    for (double at = from; at < to; at += step) {
        std::size_t answered = 0, refused = 0;
        for (const auto& poll : all) {
            if (poll.at >= at && poll.at < at + step) ++(poll.granted ? answered : refused);
        }
        fmt::print("{:>6.0f}  {:>21}  {:>7}\n", at, answered, refused);
    }
}

// The share of polls in [from, to) refused.
double refused_share(const Moments& polls, double from, double to) {
    std::size_t all = 0, refused = 0;
    for (const auto& poll : polls.all()) {
        if (poll.at < from || poll.at >= to) continue;
        ++all;
        refused += !poll.granted;
    }
    return all == 0 ? 0 : static_cast<double>(refused) / static_cast<double>(all);
}

void crowd_office(Crowds& crowds, std::size_t count, std::size_t office_ids, std::size_t seconds, std::size_t workers,
                  std::size_t attack_after, std::size_t between_ms) {
    const auto office = source_address(crowds.new_sources(1));
    const std::size_t first = crowds.new_sources(count);
    const std::size_t office_pcs = (office_ids + ids_per_presence - 1) / ids_per_presence;
    const std::uint64_t first_place = crowds.fresh_ids(office_ids);
    const auto start = Clock::now();
    const auto attack = start + std::chrono::seconds(attack_after);
    const auto until = attack + std::chrono::seconds(seconds);
    Moments polls(attack);
    Timeline learned(attack), refused(attack);
    std::vector<std::future<void>> tasks;
    crowds.watch().begin(fmt::format("an office of {} PCs polling {} IDs, {} networks asking from {} s on for {} s",
                                     office_pcs, office_ids, count, attack_after, seconds),
                         std::chrono::seconds(attack_after + seconds + 90),
                         [&] { return fmt::format("{} IDs learned so far", learned.total()); });
    for (std::size_t pc = 0; pc < office_pcs; ++pc) {
        std::vector<std::uint64_t> places;
        for (std::size_t k = pc * ids_per_presence; k < std::min(office_ids, (pc + 1) * ids_per_presence); ++k) {
            places.push_back(first_place + k);
        }
        tasks.push_back(crowds.spawn(crowds.poll_places(
            office, std::move(places), poll_period * static_cast<Clock::rep>(pc) / static_cast<Clock::rep>(office_pcs),
            until, polls)));
    }
    sleep_until(attack);
    for (std::size_t network = 0; network < count; ++network) {
        for (std::size_t worker = 0; worker < workers; ++worker) {
            tasks.push_back(crowds.spawn(crowds.keep_asking(source_address(first + network), until, 5s, learned,
                                                            refused, std::chrono::milliseconds(between_ms))));
        }
    }
    wait_all(tasks);
    crowds.watch().end();
    print_polls(polls, -static_cast<double>(attack_after), static_cast<double>(seconds), 10);
    fmt::print("the networks learned {} IDs ({} in the first minute); {} of their questions were refused\n",
               learned.total(), learned.between(0, 60), refused.total());
    const auto spans = polls.refused_spans();
    print_figure("crowd_networks", static_cast<double>(count));
    print_figure("crowd_office_ids", static_cast<double>(office_ids));
    print_figure("crowd_office_refused_share_first_120s", refused_share(polls, 0, 120));
    print_figure("crowd_office_refused_share_all", refused_share(polls, 0, static_cast<double>(seconds)));
    print_figure("crowd_office_first_refused_s", spans.empty() ? -1.0 : spans.front().first);
    print_figure("crowd_learned_first_60s", static_cast<double>(learned.between(0, 60)));
}

// ---- presence-fill: networks that each ask about two IDs once, against newcomers.

// Once a second until `until`, a PC of a new network registers with its own ID, and another new network asks about
// one ID.
asio::awaitable<void> newcomers(Crowds& crowds, Clock::time_point until, Moments& known_ids, Moments& new_presence) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto next = Clock::now(); next < until; next += 1s) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        auto registration = co_await crowds.register_from(source_address(crowds.new_sources(1)), crowds.fresh_ids(1));
        if (registration.answer != Answer::granted && registration.answer != Answer::paced) {
            crowds.fail("a new network's PC registering with its own ID was refused for another reason than pacing");
        }
        known_ids.add(registration.answer == Answer::granted);
        const auto from = source_address(crowds.new_sources(1));
        auto asker = co_await crowds.registered_from(from);
        // Named, not a braced temporary in the co_await, which g++ 12 cannot compile.
        std::vector<std::uint64_t> one(1, crowds.fresh_ids(1));
        new_presence.add(co_await crowds.ask(*asker.connection, std::move(one), from.to_string()));
    }
}

// Networks `first` + [0, count), each taken once from `next`: registers, asks about two fresh IDs and leaves.
asio::awaitable<void> ask_once_each(Crowds& crowds, std::size_t first, std::size_t count,
                                    std::atomic<std::size_t>& next, Timeline& answered, Timeline& refused,
                                    Clock::time_point start, std::atomic<double>& crowd_done) {
    for (std::size_t index = next++; index < count; index = next++) {
        const auto from = source_address(first + index);
        auto asker = co_await crowds.registered_from(from);
        std::vector<std::uint64_t> two(2, crowds.fresh_ids(2));
        ++two[1];
        const bool asked = co_await crowds.ask(*asker.connection, std::move(two), from.to_string());
        (asked ? answered : refused).add();
        if (index + 1 == count) crowd_done = seconds_between(start, Clock::now());
    }
}

void presence_fill(Crowds& crowds, std::size_t count, std::size_t seconds) {
    const auto office = source_address(crowds.new_sources(1));
    const std::size_t first = crowds.new_sources(count);
    const std::uint64_t first_place = crowds.fresh_ids(1'000);
    const auto start = Clock::now();
    const auto crowd_at = start + 5s;
    const auto until = start + std::chrono::seconds(seconds);
    Moments polls(start), known_ids(start), new_presence(start);
    Timeline answered(start), refused(start);
    std::atomic<std::size_t> next{0};
    std::atomic<double> crowd_done{-1};
    std::vector<std::future<void>> tasks;
    crowds.watch().begin(fmt::format("{} networks asking about two IDs each", count),
                         std::chrono::seconds(seconds + 90),
                         [&] { return fmt::format("{} networks done", std::min(next.load(), count)); });
    for (std::size_t pc = 0; pc < 20; ++pc) {
        std::vector<std::uint64_t> places(ids_per_presence);
        for (std::size_t k = 0; k < places.size(); ++k) places[k] = first_place + pc * ids_per_presence + k;
        tasks.push_back(
            crowds.spawn(crowds.poll_places(office, std::move(places), poll_period * pc / 20, until, polls)));
    }
    // Newcomers, one of each kind a second: a PC registering with its own ID, and a network asking about one ID.
    tasks.push_back(crowds.spawn(newcomers(crowds, until, known_ids, new_presence)));
    sleep_until(crowd_at);
    for (std::size_t worker = 0; worker < concurrent_newcomers; ++worker) {
        tasks.push_back(crowds.spawn(ask_once_each(crowds, first, count, next, answered, refused, start, crowd_done)));
    }
    wait_all(tasks);
    crowds.watch().end();
    fmt::print("second  crowd answered  refused\n");
    for (std::size_t from = 0; from < seconds; from += 5) {
        fmt::print("{:>6}  {:>14}  {:>7}\n", from, answered.between(from, from + 5), refused.between(from, from + 5));
    }
    fmt::print("the crowd of {} networks began at 5 s and ended at {:.1f} s\n", count, crowd_done.load());
    const auto show = [](std::string_view what, const Moments& moments) {
        fmt::print("{}:\n", what);
        for (const auto& [from, to] : moments.refused_spans())
            fmt::print("  refused from {:.1f} s until {:.1f} s\n", from, to);
    };
    show("a new network's PC registering with its own ID, once a second", known_ids);
    show("a new network asking about one ID, once a second", new_presence);
    show("the office's polls (20 PCs, 1,000 places)", polls);
    const auto locks = known_ids.refused_spans();
    print_figure("fill_networks", static_cast<double>(count));
    print_figure("fill_crowd_done_s", crowd_done.load());
    print_figure("fill_crowd_refused", static_cast<double>(refused.total()));
    print_figure("fill_locked_from_s", locks.empty() ? -1.0 : locks.front().first);
    print_figure("fill_locked_until_s", locks.empty() ? -1.0 : locks.front().second);
    print_figure("fill_lock_spans", static_cast<double>(locks.size()));
    print_figure("fill_office_refused_share", refused_share(polls, 0, static_cast<double>(seconds)));
}

// ---- churn-office and one-time-office: crowds against the IDs kept for an office whose PCs all dropped.

// An ID of the office lost to the crowd: when the stranger got it, and how many registrations the crowd had made by
// then.
struct Loss {
    double at = 0;
    std::size_t crowd = 0;
};

// Where the office's PCs and the crowd's connections register, and what was lost.
struct KeptRun {
    bool one_time = false;
    std::size_t first = 0;  // the crowd's first network
    std::size_t count = 0;  // networks in the crowd
    Clock::time_point start;
    Clock::time_point until;
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<Loss> losses;
};

asio::awaitable<void> register_pc(Crowds& crowds, asio::ip::address from, Registration& pc) {
    pc = co_await crowds.registered_from(from);
}

// Registrations that close at once: from `network` over and over, or (one-time) each from a network not used before.
asio::awaitable<void> churn(Crowds& crowds, KeptRun& run, std::size_t network) {
    while (Clock::now() < run.until) {
        std::size_t index = network;
        if (run.one_time) {
            index = run.next++;
            if (index >= run.count) co_return;
        }
        auto registration = co_await crowds.registered_from(source_address(run.first + index));
        ++run.done;
    }
}

// Every `every`, a stranger at `from` asks for each of `ids` still kept, one after another.
asio::awaitable<void> ask_for_kept(Crowds& crowds, KeptRun& run, asio::ip::address from, std::vector<std::uint64_t> ids,
                                   Clock::duration every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto round = run.start + every; round < run.until && !ids.empty(); round += every) {
        timer.expires_at(round);
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<std::uint64_t> still_kept;
        for (std::uint64_t id : ids) {
            auto registration = co_await crowds.register_from(from, id);
            if (registration.answer == Answer::kept) {
                still_kept.push_back(id);
            } else if (registration.answer == Answer::granted) {
                std::lock_guard lock(run.mutex);
                run.losses.push_back({seconds_between(run.start, Clock::now()), run.done.load()});
            } else {
                crowds.fail(fmt::format("the stranger asking for the office's ID {} was refused otherwise", id));
            }
        }
        ids = std::move(still_kept);
    }
}

// With `apart`, each of the office's PCs is on a network of its own (PCs at home rather than in one office).
void kept_office(Crowds& crowds, bool one_time, std::size_t count, std::size_t office_pcs, std::size_t workers,
                 bool apart) {
    const std::size_t office = crowds.new_sources(apart ? office_pcs : 1);
    const auto stranger = source_address(crowds.new_sources(1));
    KeptRun run;
    run.one_time = one_time;
    run.count = count;
    run.first = crowds.new_sources(count);
    std::vector<Registration> pcs(office_pcs);
    std::vector<std::future<void>> tasks;
    crowds.watch().begin(fmt::format("registering the office's {} PCs", office_pcs), 60s);
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        tasks.push_back(crowds.spawn(register_pc(crowds, source_address(office + (apart ? i : 0)), pcs[i])));
    }
    wait_all(tasks);
    crowds.watch().end();
    // Held long enough to be worth more than any churning connection's.
    std::this_thread::sleep_for(20s);
    std::vector<std::uint64_t> ids;
    for (auto& pc : pcs) {
        ids.push_back(pc.id);
        pc.connection.reset();
    }
    run.start = Clock::now();
    run.until = run.start + 76s;
    crowds.watch().begin(
        fmt::format("{} {} networks against the office's kept IDs", count, one_time ? "one-time" : "churning"), 120s,
        [&] { return fmt::format("{} registrations done", run.done.load()); });
    if (one_time) {
        for (std::size_t worker = 0; worker < concurrent_newcomers; ++worker) {
            tasks.push_back(crowds.spawn(churn(crowds, run, 0)));
        }
    } else {
        for (std::size_t network = 0; network < count; ++network) {
            for (std::size_t worker = 0; worker < workers; ++worker) {
                tasks.push_back(crowds.spawn(churn(crowds, run, network)));
            }
        }
    }
    tasks.push_back(crowds.spawn(ask_for_kept(crowds, run, stranger, ids, one_time ? 2s : 10s)));
    wait_all(tasks);
    crowds.watch().end();
    const auto& losses = run.losses;
    fmt::print("{} {} networks registered {} times in {:.1f} s after the office's {} PCs dropped\n", count,
               one_time ? "one-time" : "churning", run.done.load(), seconds_between(run.start, Clock::now()),
               office_pcs);
    // The stranger's rounds, each with the IDs it was handed and the registrations made by its first.
    for (std::size_t i = 0; i < losses.size();) {
        std::size_t end = i + 1;
        while (end < losses.size() && losses[end].at - losses[end - 1].at < 1) ++end;
        fmt::print("  {:.1f} s to {:.1f} s: {} of the office's IDs handed to the stranger, after {} registrations\n",
                   losses[i].at, losses[end - 1].at, end - i, losses[i].crowd);
        i = end;
    }
    const std::string name = one_time ? "one_time" : "churn";
    print_figure(name + "_networks", static_cast<double>(count));
    print_figure(name + "_office_pcs", static_cast<double>(office_pcs));
    print_figure(name + "_registrations", static_cast<double>(run.done.load()));
    print_figure(name + "_office_ids_lost", static_cast<double>(losses.size()));
    print_figure(name + "_registrations_at_first_loss",
                 losses.empty() ? -1.0 : static_cast<double>(losses.front().crowd));
    print_figure(name + "_registrations_at_last_loss",
                 losses.empty() ? -1.0 : static_cast<double>(losses.back().crowd));
    print_figure(name + "_last_loss_s", losses.empty() ? -1.0 : losses.back().at);
}

// Raises the limit on open files to `wanted`, the hard one too when this process may.
void raise_open_files(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The number at `index` of the arguments, `fallback` when there is none; anything else ends the run.
std::size_t number(Crowds& crowds, const std::vector<std::string>& arguments, std::size_t index, std::size_t fallback,
                   std::size_t least = 1) {
    if (arguments.size() <= index) return fallback;
    std::size_t value = fallback;
    const auto& text = arguments[index];
    const auto end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc{} || parsed.ptr != end || value < least) {
        crowds.fail(fmt::format("\"{}\" is not a number of at least {}", text, least));
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string scenario = arguments.empty() ? std::string() : arguments[0];
    const std::vector<std::string> known = {"networks",      "moved-pc",     "silent-holder",  "crowd-office",
                                            "presence-fill", "churn-office", "one-time-office"};
    if (std::find(known.begin(), known.end(), scenario) == known.end()) {
        std::fprintf(stderr, "usage: bench_signaling_crowds %s [numbers...] (see the source's first lines)\n",
                     "networks|moved-pc|silent-holder|crowd-office|presence-fill|churn-office|one-time-office");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raise_open_files(open_files);
    Crowds crowds;
    crowds.start_server();
    if (scenario == "networks") {
        networks(crowds, number(crowds, arguments, 1, 1), number(crowds, arguments, 2, 150),
                 number(crowds, arguments, 3, 20));
    } else if (scenario == "moved-pc") {
        moved_pc(crowds);
    } else if (scenario == "silent-holder") {
        silent_holder(crowds, number(crowds, arguments, 1, 1, 0), number(crowds, arguments, 2, 0, 0));
    } else if (scenario == "crowd-office") {
        crowd_office(crowds, number(crowds, arguments, 1, 400), number(crowds, arguments, 2, 8'000),
                     number(crowds, arguments, 3, 180), number(crowds, arguments, 4, 4),
                     number(crowds, arguments, 5, 25), number(crowds, arguments, 6, 0, 0));
    } else if (scenario == "presence-fill") {
        presence_fill(crowds, number(crowds, arguments, 1, 125'000), number(crowds, arguments, 2, 200));
    } else if (scenario == "churn-office") {
        kept_office(crowds, false, number(crowds, arguments, 1, 480), number(crowds, arguments, 2, 500),
                    number(crowds, arguments, 3, 2), false);
    } else {
        kept_office(crowds, true, number(crowds, arguments, 1, 290'000), number(crowds, arguments, 2, 50), 1,
                    number(crowds, arguments, 3, 0, 0) != 0);
    }
    crowds.finish();
    crowds.watch().begin("stopping the server", 30s);
    crowds.stop_server(SIGTERM);
    crowds.watch().end();
    std::fflush(stdout);
    // The connections and tasks still open end with the process; nothing waits for them.
    std::_Exit(0);
}
