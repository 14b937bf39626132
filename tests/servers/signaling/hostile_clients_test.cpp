// The signaling server against clients that mean harm: taking a connected PC's ID, filling a PC's receive
// slots, probing which IDs exist, making the server queue answers nobody reads, and flooding its log.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "brivel/signaling_server/kept_ids.hpp"
#include "brivel/signaling_server/pacing.hpp"
#include "brivel/signaling_server/recently_asked_ids.hpp"
#include "counted_allocations.hpp"
#include "raw_signaling_client.hpp"
#include "signaling_server_process.hpp"
#include "signaling_test_support.hpp"
#include "unpaced_limits.hpp"

namespace brivel::signaling::test {
namespace {

namespace ip = asio::ip;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t victim_id = 271'828'182;

ip::tcp::endpoint endpoint_of(InProcessServer& server) {
    return server.server().local_address();
}

const ip::address this_host = ip::make_address("127.0.0.1");
const ip::address other_host = ip::make_address("127.0.0.2");
const ip::address third_host = ip::make_address("127.0.0.3");
const ip::address office_host = ip::make_address("127.0.0.4");

signaling_server::ServerOptions options_with(signaling_server::ServerLimits limits) {
    signaling_server::ServerOptions options;
    options.limits = limits;
    return options;
}

// IDs from..to, both included.
std::vector<std::uint64_t> ids_from(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
}

// A client from `from`, registered under `id` or a new ID.
asio::awaitable<std::unique_ptr<RawSignalingClient>> registered_client(InProcessServer& server, ip::address from,
                                                                       std::optional<std::uint64_t> id = {}) {
    auto client = co_await RawSignalingClient::open(endpoint_of(server), from);
    EXPECT_TRUE(client);
    co_await client->send(Register{id});
    auto answer = co_await client->next();
    EXPECT_TRUE(answer && std::holds_alternative<Registered>(*answer));
    co_return client;
}

// A client that only knows the victim's ID registers under it again and again, while the victim is connected
// and answers pings, and a third PC keeps asking the victim for sessions. The ID stays with the victim.
TEST(HostileClients, TakeoverLoopNeverGetsTheIdOfAnAnsweringPc) {
    auto limits = unpaced_limits();
    // The victim answers each check's ping in time however slow the machine.
    limits.holder_check_timeout = brivel::test::ready_limit(limits.holder_check_timeout);
    InProcessServer server(options_with(limits));
    constexpr int rounds = 12;
    int taken = 0;
    int refused = 0;
    int offers_to_victim = 0;
    bool victim_closed_early = false;
    run(
        [&]() -> asio::awaitable<void> {
            auto victim = co_await TestSocket::open(server.url());
            auto caller = co_await TestSocket::open(server.url());
            EXPECT_EQ(co_await victim->register_as(victim_id), victim_id);
            co_await caller->register_as();
            bool attack_over = false;
            // The victim reads all the time, as a PC does, and so answers pings.
            auto listen = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto event = co_await victim->next();
                    if (!event) {
                        victim_closed_early = !attack_over;
                        co_return;
                    }
                    if (std::holds_alternative<IncomingOffer>(*event)) ++offers_to_victim;
                }
            };
            auto attack = [&]() -> asio::awaitable<void> {
                for (int round = 0; round < rounds; ++round) {
                    auto attacker = co_await TestSocket::open(server.url());
                    co_await attacker->send(Register{victim_id});
                    auto answer = co_await attacker->next();
                    if (answer && std::holds_alternative<Registered>(*answer)) ++taken;
                    if (answer && std::holds_alternative<ServerError>(*answer)) {
                        EXPECT_EQ(std::get<ServerError>(*answer).message, id_in_use_text);
                        ++refused;
                    }
                    co_await caller->send(DurezudTo{victim_id});
                    co_await caller->next();
                }
                // Whatever was sent to the victim has arrived once this round trip is over.
                co_await caller->send(Presence{});
                co_await caller->expect<Online>();
                co_await pause_for(200ms);
                attack_over = true;
                victim->connection().close();
            };
            co_await (listen() && attack());
        }(),
        120s);
    std::printf("takeover loop: %d of %d takeovers, %d refused, %d offers reached the victim\n", taken, rounds, refused,
                offers_to_victim);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(refused, rounds);
    EXPECT_EQ(offers_to_victim, rounds);
    EXPECT_FALSE(victim_closed_early);
}

// A PC whose older connection stopped reading (the machine slept, the network changed under it) comes back
// on a new connection and gets its ID within a few seconds.
TEST(HostileClients, HalfOpenHolderLosesItsIdToTheNewcomerWithinSeconds) {
    const signaling_server::ServerLimits limits;
    InProcessServer server(options_with(limits));
    run(
        [&]() -> asio::awaitable<void> {
            auto stale = co_await registered_client(server, this_host, victim_id);
            // From here on the stale connection never reads, so it answers no ping.
            auto fresh = co_await TestSocket::open(server.url());
            const auto started = Clock::now();
            EXPECT_EQ(co_await fresh->register_as(victim_id), victim_id);
            const auto took = Clock::now() - started;
            std::printf("reconnect from the same address: the ID back in %.2f s\n",
                        std::chrono::duration<double>(took).count());
            // The check lets the stale connection go, not the wait for it to fall idle.
            EXPECT_GE(took, limits.holder_check_timeout);
            EXPECT_LT(took, limits.idle_timeout);
            EXPECT_EQ(server.server().registered_count(), 1u);
        }(),
        60s);
}

// Two newcomers for one ID at once, while its holder no longer answers: one check runs, one newcomer gets the
// ID and the other is told it is in use.
TEST(HostileClients, TwoNewcomersForOneIdAtOnceGetItOnlyOnce) {
    InProcessServer server;
    run(
        [&]() -> asio::awaitable<void> {
            auto stale = co_await registered_client(server, this_host, victim_id);
            auto first = co_await RawSignalingClient::open(endpoint_of(server), this_host);
            auto second = co_await RawSignalingClient::open(endpoint_of(server), this_host);
            co_await first->send(Register{victim_id});
            co_await second->send(Register{victim_id});
            int registered = 0;
            int in_use = 0;
            for (auto* newcomer : {first.get(), second.get()}) {
                auto answer = co_await newcomer->next(brivel::test::ready_limit(15s));
                if (answer && std::holds_alternative<Registered>(*answer)) ++registered;
                if (answer && std::holds_alternative<ServerError>(*answer) &&
                    std::get<ServerError>(*answer).message == id_in_use_text) {
                    ++in_use;
                }
            }
            EXPECT_EQ(registered, 1);
            EXPECT_EQ(in_use, 1);
        }(),
        60s);
}

// The holder's connection ends while it is being checked: the newcomer gets the ID then, not at the end of the
// wait.
TEST(HostileClients, HolderLeavingDuringTheCheckHandsTheIdOver) {
    signaling_server::ServerLimits limits;
    limits.holder_check_timeout = 1h;
    InProcessServer server(options_with(limits));
    run(
        [&]() -> asio::awaitable<void> {
            auto stale = co_await registered_client(server, this_host, victim_id);
            auto fresh = co_await RawSignalingClient::open(endpoint_of(server), this_host);
            co_await fresh->send(Register{victim_id});
            co_await pause_for(200ms);
            stale.reset();
            auto answer = co_await fresh->next();
            EXPECT_TRUE(answer && std::holds_alternative<Registered>(*answer));
        }(),
        30s);
}

// The seconds that a refusal of a kept ID says are left, or nullopt when `answer` is no such refusal.
std::optional<long long> kept_seconds_left(const std::optional<SignalingEvent>& answer) {
    if (!answer || !std::holds_alternative<ServerError>(*answer)) return std::nullopt;
    const std::string& message = std::get<ServerError>(*answer).message;
    for (long long seconds = 0; seconds <= 3600; ++seconds) {
        if (message == id_kept_text(seconds)) return seconds;
    }
    return std::nullopt;
}

bool refused_as_in_use(const std::optional<SignalingEvent>& answer) {
    return answer && std::holds_alternative<ServerError>(*answer) &&
           std::get<ServerError>(*answer).message == id_in_use_text;
}

// A client from another address that asks for one ID every 100 ms, each time on a new connection, as a
// stranger who wants a PC's ID does while it waits for the PC's connection to break. One that gets the ID
// holds it and reads, and so answers pings, until `stop`.
class Stranger {
public:
    Stranger(ip::tcp::endpoint server, std::uint64_t id)
        : state_(std::make_shared<State>(State{.server = server, .id = id})) {}

    asio::awaitable<void> start() {
        co_spawn_counted(state_, ask_every_100ms(state_));
        co_return;
    }

    // Ends every ask and every connection that holds the ID, and waits until they are over.
    asio::awaitable<void> stop() {
        state_->over = true;
        for (auto& holder : state_->holding) holder->stream().next_layer().close();
        while (state_->pending > 0) co_await pause_for(20ms);
    }

    int times_it_got_the_id() const { return state_->took; }

private:
    struct State {
        ip::tcp::endpoint server;
        std::uint64_t id;
        bool over = false;
        int pending = 0;
        int took = 0;
        std::vector<std::shared_ptr<RawSignalingClient>> holding;
    };

    static void co_spawn_counted(const std::shared_ptr<State>& state, asio::awaitable<void> task) {
        ++state->pending;
        asio::co_spawn(test_io(), std::move(task), [state](std::exception_ptr) { --state->pending; });
    }

    static asio::awaitable<void> ask_every_100ms(std::shared_ptr<State> state) {
        while (!state->over) {
            co_spawn_counted(state, ask_once(state));
            co_await pause_for(100ms);
        }
    }

    static asio::awaitable<void> ask_once(std::shared_ptr<State> state) {
        std::shared_ptr<RawSignalingClient> client = co_await RawSignalingClient::open(state->server, other_host);
        if (!client || state->over) co_return;
        co_await client->send(Register{state->id});
        auto answer = co_await client->next(brivel::test::ready_limit(15s));
        if (!answer || !std::holds_alternative<Registered>(*answer)) co_return;
        ++state->took;
        state->holding.push_back(client);
        while (!state->over) {
            if (!co_await client->next(60s)) break;
        }
        client->stream().next_layer().close();
    }

    std::shared_ptr<State> state_;
};

// A PC's connection breaks without a close (it goes silent), and the PC comes back from its own address while
// a stranger from another address has been asking for its ID every 100 ms: the PC gets its ID in every trial,
// whether it comes back while the stranger's ask has the old connection checked or after.
TEST(HostileClients, StrangerAskingForAnIdAtItsPcsReconnectNeverGetsIt) {
    InProcessServer server;
    const std::vector<std::chrono::milliseconds> back_after = {200ms, 700ms, 1500ms, 2500ms, 3500ms, 5000ms};
    int pc_got = 0;
    int stranger_got = 0;
    run(
        [&]() -> asio::awaitable<void> {
            auto trial = [&](std::uint64_t id, std::chrono::milliseconds pc_back_after) -> asio::awaitable<void> {
                auto old_connection = co_await registered_client(server, this_host, id);
                // From here on the old connection never reads, so it answers no ping.
                Stranger stranger(endpoint_of(server), id);
                co_await stranger.start();
                co_await pause_for(pc_back_after);
                auto pc = co_await RawSignalingClient::open(endpoint_of(server), this_host);
                co_await pc->send(Register{id});
                // The client waits 15 s for its registration; here the wait grows with a slower machine's.
                auto answer = co_await pc->next(brivel::test::ready_limit(client_connect_limit));
                if (answer && std::holds_alternative<Registered>(*answer)) {
                    ++pc_got;
                } else {
                    ADD_FAILURE() << "the PC back after " << pc_back_after.count() << " ms got "
                                  << (answer ? std::to_string(answer->index()) : std::string("nothing"));
                }
                co_await stranger.stop();
                stranger_got += stranger.times_it_got_the_id();
            };
            std::uint64_t id = victim_id;
            co_await (trial(id, back_after[0]) && trial(id + 1, back_after[1]) && trial(id + 2, back_after[2]) &&
                      trial(id + 3, back_after[3]) && trial(id + 4, back_after[4]) && trial(id + 5, back_after[5]));
        }(),
        60s);
    std::printf("blip race: the PC got its ID in %d of %zu trials, the stranger took it %d times\n", pc_got,
                back_after.size(), stranger_got);
    EXPECT_EQ(pc_got, static_cast<int>(back_after.size()));
    EXPECT_EQ(stranger_got, 0);
}

// However its holder went, an ID waits for a newcomer from the holder's own address for the kept time: one
// from there gets it at once, one from elsewhere (a laptop moved from the office to home, say, whose client
// asks again every few seconds) is told how long the ID stays kept until the time is up, and then gets it.
TEST(HostileClients, IdWaitsForItsHoldersAddressForTheKeptTime) {
    auto limits = signaling_server::ServerLimits{};
    // Long enough for a newcomer from elsewhere to ask while the ID is kept, however slow the machine.
    limits.id_kept_for = brivel::test::ready_limit(3s);
    limits.holder_check_timeout = 300ms;
    InProcessServer server(options_with(limits));
    struct Case {
        const char* holder;
        bool silent;  // its connection stays open but answers nothing; else it is closed
        ip::address newcomer;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"closed", false, this_host, false},
        {"closed", false, other_host, true},
        {"silent", true, this_host, false},
        {"silent", true, other_host, true},
    };
    run(
        [&]() -> asio::awaitable<void> {
            std::uint64_t id = victim_id;
            for (const auto& c : cases) {
                SCOPED_TRACE(fmt::format("holder {}, newcomer from {}", c.holder, c.newcomer.to_string()));
                auto holder = co_await registered_client(server, this_host, ++id);
                const auto started = Clock::now();
                if (!c.silent) holder.reset();
                int refused = 0;
                // When the first refusal came: the ID was kept by then, so it is kept no longer a kept time later.
                std::optional<Clock::time_point> first_refused;
                bool registered = false;
                while (!registered && Clock::now() - started < limits.id_kept_for + brivel::test::ready_limit(10s)) {
                    const auto asked = Clock::now();
                    auto newcomer = co_await RawSignalingClient::open(endpoint_of(server), c.newcomer);
                    co_await newcomer->send(Register{id});
                    auto answer = co_await newcomer->next();
                    registered = answer && std::holds_alternative<Registered>(*answer);
                    if (!registered) {
                        // The seconds the ID stays kept, rounded up.
                        const auto left = kept_seconds_left(answer);
                        EXPECT_TRUE(left && *left >= 1 &&
                                    *left <= std::chrono::ceil<std::chrono::seconds>(limits.id_kept_for).count())
                            << (left ? *left : -1);
                        if (first_refused) {
                            EXPECT_LT(asked, *first_refused + limits.id_kept_for) << "refused after the kept time";
                        } else {
                            first_refused = Clock::now();
                        }
                        ++refused;
                        co_await pause_for(100ms);
                    }
                }
                const auto took = Clock::now() - started;
                EXPECT_TRUE(registered);
                if (c.waits) {
                    EXPECT_GT(refused, 0);
                    EXPECT_GE(took, limits.id_kept_for);
                } else {
                    // Given on the first ask, for the holder's address, without waiting for the kept time.
                    EXPECT_EQ(refused, 0);
                }
            }
        }(),
        60s);
}

struct ProbeResult {
    std::size_t offline = 0;  // answers that told whether an ID is connected
    std::size_t paced = 0;    // refusals that told nothing
    Clock::duration took{};
};

// Asks for sessions with `count` IDs nobody holds, all at once, and reads every answer.
asio::awaitable<ProbeResult> probe(RawSignalingClient& client, std::size_t count, std::uint64_t first_id) {
    ProbeResult result;
    const auto started = Clock::now();
    for (std::size_t i = 0; i < count; ++i) co_await client.send(DurezudTo{first_id + i});
    for (std::size_t i = 0; i < count; ++i) {
        auto answer = co_await client.next();
        if (!answer || !std::holds_alternative<ServerError>(*answer)) {
            ADD_FAILURE() << "no refusal for probe " << i;
            break;
        }
        const auto& text = std::get<ServerError>(*answer).message;
        if (text.find(offline_marker_text) != std::string::npos) {
            ++result.offline;
        } else {
            ++result.paced;
        }
    }
    result.took = Clock::now() - started;
    co_return result;
}

// The most a bucket lets through in `took`: its burst and one per interval, and one for rounding.
std::size_t allowed(const signaling_server::Pace& pace, Clock::duration took) {
    return pace.burst + static_cast<std::size_t>(took / pace.interval) + 1;
}

// Asking for sessions with IDs nobody holds tells, by "is offline", which IDs are connected. One connection,
// and one address over several connections, learn that only at their pace.
TEST(HostileClients, EnumerationProbeIsPacedPerConnectionAndPerAddress) {
    const signaling_server::Pace quick{.burst = 20, .interval = 20ms};
    auto limits = unpaced_limits();
    limits.durezud_per_connection = quick;
    InProcessServer per_connection(options_with(limits));
    limits = unpaced_limits();
    limits.durezud_per_address = quick;
    InProcessServer per_address(options_with(limits));
    run(
        [&]() -> asio::awaitable<void> {
            constexpr std::size_t probes = 3000;
            auto prober = co_await registered_client(per_connection, other_host);
            const auto alone = co_await probe(*prober, probes, 300'000'000);
            std::printf("one connection: %zu of %zu probes answered in %.2f s\n", alone.offline, probes,
                        std::chrono::duration<double>(alone.took).count());
            EXPECT_LE(alone.offline, allowed(quick, alone.took));
            EXPECT_GE(alone.offline, quick.burst);

            std::vector<std::unique_ptr<RawSignalingClient>> probers;
            for (int i = 0; i < 4; ++i) probers.push_back(co_await registered_client(per_address, other_host));
            const auto started = Clock::now();
            std::size_t answered = 0;
            for (std::size_t i = 0; i < probers.size(); ++i) {
                answered += (co_await probe(*probers[i], probes / 4, 400'000'000 + i * probes)).offline;
            }
            const auto took = Clock::now() - started;
            std::printf("one address, 4 connections: %zu of %zu probes answered in %.2f s\n", answered, probes,
                        std::chrono::duration<double>(took).count());
            EXPECT_LE(answered, allowed(quick, took));

            // Another address is not held back by that one's probing.
            auto honest = co_await registered_client(per_address, this_host);
            const auto asked = co_await probe(*honest, 5, 500'000'000);
            EXPECT_EQ(asked.offline, 5u);
        }(),
        120s);
}

// Several IDs from one address ask one PC for sessions, far more than its receive slots: the PC is offered
// only what that address and target may have, while a caller from elsewhere still gets through.
TEST(HostileClients, OneAddressCannotKeepAPcsReceiveSlotsFull) {
    auto limits = unpaced_limits();
    limits.durezud_per_address_and_target = {.burst = 3, .interval = 1h};
    InProcessServer server(options_with(limits));
    run(
        [&]() -> asio::awaitable<void> {
            auto victim = co_await registered_client(server, this_host, victim_id);
            std::vector<std::unique_ptr<RawSignalingClient>> flooders;
            for (int i = 0; i < 4; ++i) flooders.push_back(co_await registered_client(server, other_host));
            std::size_t opened = 0;
            for (auto& flooder : flooders) {
                for (int i = 0; i < 10; ++i) co_await flooder->send(DurezudTo{victim_id});
                for (int i = 0; i < 10; ++i) {
                    auto answer = co_await flooder->next();
                    if (answer && std::holds_alternative<SessionOpened>(*answer)) ++opened;
                    if (answer && std::holds_alternative<ServerError>(*answer)) {
                        EXPECT_EQ(std::get<ServerError>(*answer).message.find(offline_marker_text), std::string::npos);
                    }
                }
            }
            // A PC behind the victim's own address is not paced per target.
            constexpr std::size_t neighbours_sessions = 5;
            auto neighbour = co_await registered_client(server, this_host);
            for (std::size_t i = 0; i < neighbours_sessions; ++i) {
                co_await neighbour->send(DurezudTo{victim_id});
                auto answer = co_await neighbour->next();
                EXPECT_TRUE(answer && std::holds_alternative<SessionOpened>(*answer));
            }
            // An offer for every session opened comes however slowly; then nothing more may in a while.
            std::size_t offers = 0;
            while (offers < opened + neighbours_sessions) {
                auto event = co_await victim->next();
                if (!event) break;
                offers += std::holds_alternative<IncomingOffer>(*event);
            }
            while (auto event = co_await victim->next(2s)) offers += std::holds_alternative<IncomingOffer>(*event);
            std::printf("slot flood: %zu sessions opened for 40 asked from one address, %zu offers reached the PC\n",
                        opened, offers);
            EXPECT_EQ(opened, 3u);
            EXPECT_EQ(offers, 8u);
        }(),
        60s);
}

// Runs every task at once and waits until all have ended.
asio::awaitable<void> all_at_once(std::vector<asio::awaitable<void>> tasks) {
    auto pending = std::make_shared<std::size_t>(tasks.size());
    for (auto& task : tasks) asio::co_spawn(test_io(), std::move(task), [pending](std::exception_ptr) { --*pending; });
    while (*pending > 0) co_await pause_for(20ms);
}

// One address asks which IDs are online over many fresh connections, each asking as often as one connection
// may: what it learns (the IDs of the passes answered) stays within what one address may ask about, while
// another address still has its answers.
TEST(HostileClients, PresenceScanFromOneAddressLearnsAtMostItsAllowance) {
    auto limits = signaling_server::ServerLimits{};
    limits.presence_window = 1h;  // one allowance for the whole scan, however long it takes
    InProcessServer server(options_with(limits));
    constexpr std::uint64_t first_scanned = 300'000'000;
    constexpr std::size_t scanned = 40'000;
    constexpr std::size_t hidden_count = 20;
    std::size_t learned = 0;
    std::size_t refused = 0;
    std::set<std::uint64_t> found;
    Clock::duration took{};
    run(
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint64_t> hidden_ids;
            std::vector<std::unique_ptr<RawSignalingClient>> hidden;
            for (std::size_t i = 0; i < hidden_count; ++i) {
                hidden_ids.push_back(first_scanned + (scanned / hidden_count) * i + 777);
                hidden.push_back(co_await registered_client(server, third_host, hidden_ids.back()));
            }
            const auto started = Clock::now();
            for (std::uint64_t next_id = first_scanned; next_id < first_scanned + scanned;) {
                auto scanner = co_await RawSignalingClient::open(endpoint_of(server), other_host);
                if (!scanner) continue;  // the server has not yet seen the last ones close
                co_await scanner->send(Register{});
                co_await scanner->next();
                std::vector<std::size_t> sizes;
                for (std::size_t pass = 0; pass < limits.presence_burst && next_id < first_scanned + scanned; ++pass) {
                    Presence ask;
                    for (std::size_t i = 0; i < limits.max_presence_ids; ++i) ask.ids.push_back(next_id++);
                    sizes.push_back(ask.ids.size());
                    co_await scanner->send(ask);
                }
                for (const std::size_t size : sizes) {
                    auto answer = co_await scanner->next();
                    if (answer && std::holds_alternative<Online>(*answer)) {
                        learned += size;
                        found.insert(std::get<Online>(*answer).ids.begin(), std::get<Online>(*answer).ids.end());
                    } else if (answer && std::holds_alternative<ServerError>(*answer)) {
                        EXPECT_EQ(std::get<ServerError>(*answer).message, presence_paced_text);
                        ++refused;
                    } else {
                        ADD_FAILURE() << "no answer to a presence pass";
                    }
                }
            }
            took = Clock::now() - started;
            // Other addresses are not held back by this one's scan.
            auto honest = co_await registered_client(server, this_host);
            const Presence hidden_ones{hidden_ids};
            co_await honest->send(hidden_ones);
            auto answer = co_await honest->next();
            EXPECT_TRUE(answer && std::holds_alternative<Online>(*answer) &&
                        std::get<Online>(*answer).ids.size() == hidden_count);
        }(),
        120s);
    std::printf(
        "presence scan from one address: %zu of %zu IDs learned (%zu passes refused) in %.2f s, %zu of %zu "
        "hidden PCs found\n",
        learned, scanned, refused, std::chrono::duration<double>(took).count(), found.size(), hidden_count);
    EXPECT_LE(learned, limits.presence_ids_per_address);
    EXPECT_GT(learned, 0u);
}

// The answer to a `Presence` pass: the IDs online, or the text it was refused with.
asio::awaitable<std::variant<std::vector<std::uint64_t>, std::string>> presence_pass(RawSignalingClient& client,
                                                                                     std::vector<std::uint64_t> ids) {
    const Presence ask{std::move(ids)};
    co_await client.send(ask);
    auto answer = co_await client.next();
    if (answer && std::holds_alternative<Online>(*answer)) co_return std::get<Online>(*answer).ids;
    if (answer && std::holds_alternative<ServerError>(*answer)) co_return std::get<ServerError>(*answer).message;
    co_return "no answer: " + client.failure();
}

// A `Register` with a known ID on a fresh connection: `registered_text`, or the text it was refused with.
constexpr std::string_view registered_text = "registered";
asio::awaitable<std::string> register_once(InProcessServer& server, ip::address from, std::uint64_t id) {
    auto client = co_await RawSignalingClient::open(endpoint_of(server), from);
    if (!client) co_return "could not connect";
    co_await client->send(Register{id});
    auto answer = co_await client->next();
    if (answer && std::holds_alternative<Registered>(*answer)) co_return std::string(registered_text);
    if (answer && std::holds_alternative<ServerError>(*answer)) co_return std::get<ServerError>(*answer).message;
    co_return "no answer: " + client->failure();
}

// A known ID in `Register` tells whether that ID is online as much as `Presence` does, so both count against
// one allowance of distinct IDs per address: a source mixing the two, over fresh connections, learns no more
// than the allowance, and an ID asked both ways counts once.
TEST(HostileClients, RegisterAndPresenceTogetherLearnAtMostTheAllowance) {
    auto limits = signaling_server::ServerLimits{};
    limits.presence_ids_per_address = 100;
    limits.presence_window = 1h;  // one allowance for the whole test, however long it takes
    InProcessServer server(options_with(limits));
    constexpr std::uint64_t first = 300'000'000;
    run(
        [&]() -> asio::awaitable<void> {
            // 60 IDs by `Register`, each on a connection of its own, then 60 by `Presence`, 20 of them the same.
            for (std::uint64_t id = first; id < first + 60; ++id) {
                EXPECT_EQ(co_await register_once(server, other_host, id), registered_text) << id;
            }
            auto asker = co_await registered_client(server, other_host);
            for (const auto& pass : std::vector{ids_from(first + 40, first + 69), ids_from(first + 70, first + 99)}) {
                const auto answer = co_await presence_pass(*asker, pass);
                EXPECT_TRUE(std::holds_alternative<std::vector<std::uint64_t>>(answer));
            }
            // The 101st distinct ID, by either way, is refused; one asked before is not.
            EXPECT_EQ(co_await register_once(server, other_host, first + 100), presence_paced_text);
            const auto paced = co_await presence_pass(*asker, ids_from(first + 101, first + 101));
            EXPECT_EQ(std::get<std::string>(paced), presence_paced_text);
            EXPECT_EQ(co_await register_once(server, other_host, first + 7), registered_text);
            // A new ID tells nothing, and another address has an allowance of its own.
            co_await registered_client(server, other_host);
            EXPECT_EQ(co_await register_once(server, this_host, first + 100), registered_text);
        }(),
        60s);
}

// Many sources (an IPv6 /56 holds 256 /64s; here addresses 127.0.1.x) fill the table of IDs asked about, each
// with as many as its allowance: a PC from another source still has its places answered, and an attacker whose
// remembered IDs made room for it gains no allowance by that.
TEST(HostileClients, ATableFilledByManySourcesStillAnswersANewOne) {
    auto limits = signaling_server::ServerLimits{};
    limits.presence_ids_per_address = 100;
    limits.presence_window = 1h;  // one allowance for the whole test, however long it takes
    limits.max_presence_ids_remembered = 1'000;
    limits.presence_burst = 1'000;
    InProcessServer server(options_with(limits));
    constexpr int attackers = 32;
    constexpr std::uint64_t first_attacked = 300'000'000;
    constexpr std::uint64_t first_place = 600'000'000;
    constexpr std::uint64_t places = 20;
    run(
        [&]() -> asio::awaitable<void> {
            std::vector<std::unique_ptr<RawSignalingClient>> online_places;
            for (std::uint64_t place = 0; place < places; place += 2) {
                online_places.push_back(co_await registered_client(server, third_host, first_place + place));
            }
            std::vector<std::unique_ptr<RawSignalingClient>> attacking;
            std::uint64_t next_id = first_attacked;
            std::size_t answered = 0;
            for (int attacker = 0; attacker < attackers; ++attacker) {
                const auto from = ip::make_address(fmt::format("127.0.1.{}", attacker + 1));
                attacking.push_back(co_await registered_client(server, from));
                for (int pass = 0; pass < 2; ++pass, next_id += 50) {
                    const auto answer = co_await presence_pass(*attacking.back(), ids_from(next_id, next_id + 49));
                    answered += std::holds_alternative<std::vector<std::uint64_t>>(answer) ? 50 : 0;
                }
            }
            std::printf("%d sources asked about %zu IDs, more than the table's %zu\n", attackers, answered,
                        limits.max_presence_ids_remembered);
            EXPECT_GT(answered, limits.max_presence_ids_remembered);

            auto pc = co_await registered_client(server, office_host);
            const auto answer = co_await presence_pass(*pc, ids_from(first_place, first_place + places - 1));
            if (!std::holds_alternative<std::vector<std::uint64_t>>(answer)) {
                ADD_FAILURE() << "the new source was refused: " << std::get<std::string>(answer);
            } else {
                EXPECT_EQ(std::get<std::vector<std::uint64_t>>(answer).size(), online_places.size());
            }

            // The first attacker has used its allowance; what the table let go of costs it again.
            const auto again =
                co_await presence_pass(*attacking.front(), ids_from(first_attacked, first_attacked + 49));
            EXPECT_EQ(std::get<std::string>(again), presence_paced_text);
            const auto another = co_await presence_pass(*attacking.front(), ids_from(next_id, next_id));
            EXPECT_EQ(std::get<std::string>(another), presence_paced_text);
        }(),
        60s);
}

// An office behind one address: 300 PCs and an admin PC, all started at once. Each PC polls as many places as
// a pass holds (the admin PC and 49 colleagues: 15,000 IDs a round) and the admin PC 50 of the PCs, three
// passes each, as quickly as one connection may: every PC registers and every pass is answered.
//
// What is proved is that the server answers rather than refuses; how soon the answers come is the test
// machine's. 301 connections share this thread and the server's one thread, and a loaded machine can starve the
// program for seconds: a wait as short as the desktop client's own for a pass (5 s) runs out with the answer on
// its way and, as the timed-out read closes the connection, fails every pass after it too. So the waits go
// through `ready_limit`, and the slowest answer is printed. The server's own limits on the handshakes and on the
// wait for `Register` are not tested here either (a stall as long as the handshake limit closed a connection
// that had just opened): they are as generous as the waits, while the pacing and the allowance of IDs are the
// defaults.
TEST(HostileClients, AnOfficeBehindOneAddressHasEveryPresencePollAnswered) {
    auto limits = signaling_server::ServerLimits{};
    limits.handshake_timeout = brivel::test::ready_limit(30s);
    limits.registration_timeout = brivel::test::ready_limit(30s);
    InProcessServer server(options_with(limits));
    constexpr std::uint64_t admin_id = 700'000'000;
    constexpr std::uint64_t pcs = 300;
    constexpr int passes = 3;
    const auto answer_limit = brivel::test::ready_limit(30s);
    int registered = 0;
    int answered = 0;
    Clock::duration slowest{};
    run(
        [&]() -> asio::awaitable<void> {
            // The next event, timed.
            auto answer_to = [&](RawSignalingClient& client) -> asio::awaitable<std::optional<SignalingEvent>> {
                const auto asked = Clock::now();
                auto answer = co_await client.next(answer_limit);
                slowest = std::max(slowest, Clock::now() - asked);
                co_return answer;
            };
            auto described = [](const std::optional<SignalingEvent>& answer, const RawSignalingClient& client) {
                if (!answer) return "no answer: " + client.failure();
                if (const auto* error = std::get_if<ServerError>(&*answer)) return error->message;
                return fmt::format("event {}", answer->index());
            };
            auto office_pc = [&](std::uint64_t id, std::vector<std::uint64_t> places) -> asio::awaitable<void> {
                auto client = co_await RawSignalingClient::open(endpoint_of(server), office_host);
                if (!client) {
                    ADD_FAILURE() << "PC " << id << " could not connect";
                    co_return;
                }
                co_await client->send(Register{id});
                auto answer = co_await answer_to(*client);
                if (!answer || !std::holds_alternative<Registered>(*answer)) {
                    ADD_FAILURE() << "PC " << id << " was not registered: " << described(answer, *client);
                    co_return;
                }
                ++registered;
                const Presence poll{places};
                for (int pass = 0; pass < passes; ++pass) {
                    co_await client->send(poll);
                    answer = co_await answer_to(*client);
                    if (!answer || !std::holds_alternative<Online>(*answer)) {
                        // Without an answer the connection is closed, and the passes after it would only say so.
                        ADD_FAILURE() << "PC " << id << ": pass " << pass << " got " << described(answer, *client);
                        if (!answer) co_return;
                        continue;
                    }
                    ++answered;
                }
            };
            std::vector<asio::awaitable<void>> office;
            std::vector<std::uint64_t> admin_places;
            for (std::uint64_t pc = 1; pc <= 50; ++pc) admin_places.push_back(admin_id + pc);
            office.push_back(office_pc(admin_id, admin_places));
            for (std::uint64_t pc = 1; pc <= pcs; ++pc) {
                std::vector<std::uint64_t> places = {admin_id};
                for (std::uint64_t colleague = 1; colleague <= 49; ++colleague) {
                    places.push_back(admin_id + 1 + (pc + colleague) % pcs);
                }
                office.push_back(office_pc(admin_id + pc, places));
            }
            co_await all_at_once(std::move(office));
        }(),
        // Room for a PC whose registration and three passes each take nearly the whole wait.
        180s);
    std::printf(
        "office of %llu PCs and an admin PC behind one address: %d registered, %d of %llu passes answered, the "
        "slowest answer in %.1f s\n",
        static_cast<unsigned long long>(pcs), registered, answered, static_cast<unsigned long long>((pcs + 1) * passes),
        std::chrono::duration<double>(slowest).count());
    EXPECT_EQ(registered, static_cast<int>(pcs + 1));
    EXPECT_EQ(answered, static_cast<int>((pcs + 1) * passes));
}

// An ID kept for a PC that has just gone is refused to others with how long it stays kept, not as in use by a
// connected PC; from the PC's own address it is given at once.
TEST(HostileClients, AKeptIdIsRefusedWithTheTimeItStaysKept) {
    InProcessServer server;
    const signaling_server::ServerLimits limits;
    run([&]() -> asio::awaitable<void> {
        auto holder = co_await registered_client(server, this_host, victim_id);
        const auto closed = Clock::now();
        holder.reset();
        while (server.server().registered_count() > 0) co_await pause_for(10ms);
        auto stranger = co_await RawSignalingClient::open(endpoint_of(server), other_host);
        co_await stranger->send(Register{victim_id});
        const auto answer = co_await stranger->next();
        // The kept time from when the server let the ID go, which came after the close, until the refusal, which
        // came before now; rounded up.
        const auto left = kept_seconds_left(answer);
        const auto since_closed = Clock::now() - closed;
        EXPECT_TRUE(left &&
                    *left >= std::chrono::ceil<std::chrono::seconds>(limits.id_kept_for - since_closed).count() &&
                    *left <= std::chrono::ceil<std::chrono::seconds>(limits.id_kept_for).count())
            << (left ? std::to_string(*left) + " s left after " +
                           std::to_string(std::chrono::duration<double>(since_closed).count()) + " s"
                : answer && std::holds_alternative<ServerError>(*answer) ? std::get<ServerError>(*answer).message
                                                                         : stranger->failure());
        co_await registered_client(server, this_host, victim_id);
    }());
}

// A PC that reads all the time, and so answers every ping as soon as it arrives: reads `holder`'s events until
// its connection ends, counting the pings; `lost` tells whether that happened before `over`.
asio::awaitable<void> listen_counting_pings(RawSignalingClient& holder, int& pings, const bool& over, bool& lost) {
    holder.stream().control_callback([&pings](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::ping) ++pings;
    });
    while (co_await holder.next(brivel::test::ready_limit(60s))) {
    }
    lost = !over;
}

// 40 strangers from 20 addresses ask for a live PC's ID, each ask on a new connection, each stranger six times
// a second apart: every ask is refused, and the PC is pinged for them no more than once per check interval of
// the time the asking took. The asks are spread over each second, so that even a slow machine keeps up with
// them and the PC, which shares this thread, answers its pings in time.
TEST(HostileClients, StrangersCannotMakeALivePcAnswerMoreThanAFewChecks) {
    auto limits = signaling_server::ServerLimits{};
    limits.stranger_check_interval = 1s;
    InProcessServer server(options_with(limits));
    constexpr int strangers = 40;
    constexpr int asks_each = 6;
    constexpr auto pause = 1s;
    int asks = 0;
    int refused = 0;
    int pings = 0;
    bool holder_lost = false;
    Clock::duration took{};
    run(
        [&]() -> asio::awaitable<void> {
            auto holder = co_await registered_client(server, this_host, victim_id);
            bool over = false;
            auto stranger = [&](int index) -> asio::awaitable<void> {
                const auto from = ip::make_address(fmt::format("127.0.1.{}", 1 + index % 20));
                co_await pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(pause) * index / strangers);
                for (int ask = 0; ask < asks_each; ++ask) {
                    if (ask > 0) co_await pause_for(pause);
                    // The server may not yet have seen this one's last connection close: a moment later it has.
                    const auto connecting_since = Clock::now();
                    auto client = co_await RawSignalingClient::open(endpoint_of(server), from);
                    while (!client && Clock::now() - connecting_since < brivel::test::ready_limit(10s)) {
                        co_await pause_for(20ms);
                        client = co_await RawSignalingClient::open(endpoint_of(server), from);
                    }
                    if (!client) {
                        ADD_FAILURE() << "stranger " << index << " could not connect for its ask " << ask + 1;
                        co_return;
                    }
                    co_await client->send(Register{victim_id});
                    ++asks;
                    if (refused_as_in_use(co_await client->next())) ++refused;
                }
            };
            auto attack = [&]() -> asio::awaitable<void> {
                std::vector<asio::awaitable<void>> asking;
                for (int i = 0; i < strangers; ++i) asking.push_back(stranger(i));
                const auto started = Clock::now();
                co_await all_at_once(std::move(asking));
                took = Clock::now() - started;
                over = true;
                holder->stream().next_layer().close();
            };
            co_await (listen_counting_pings(*holder, pings, over, holder_lost) && attack());
        }(),
        60s);
    const auto most = took / limits.stranger_check_interval + 1;
    std::printf(
        "%d strangers from 20 addresses: %d asks in %.1f s, %d refused, %d pings to the live PC (at most %lld)\n",
        strangers, asks, std::chrono::duration<double>(took).count(), refused, pings, static_cast<long long>(most));
    EXPECT_EQ(asks, strangers * asks_each);
    EXPECT_EQ(refused, asks);
    EXPECT_GE(pings, 1);
    EXPECT_LE(pings, most);
    EXPECT_FALSE(holder_lost);
}

// A slow PC's link: one TCP connection, accepted on this host, passed on to the server from `from`, with
// everything the server sends held back for `delay`, as on a saturated uplink where answers come seconds late.
class SlowLink {
public:
    static std::shared_ptr<SlowLink> open(ip::tcp::endpoint server, ip::address from, Clock::duration delay) {
        auto link = std::shared_ptr<SlowLink>(new SlowLink(from, delay));
        asio::co_spawn(test_io(), run(link, server), [link](std::exception_ptr) { link->over_ = true; });
        return link;
    }

    ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Both ends have closed.
    bool over() const { return over_; }

private:
    SlowLink(ip::address from, Clock::duration delay)
        : from_(from),
          delay_(delay),
          acceptor_(test_io(), ip::tcp::endpoint(this_host, 0)),
          client_(test_io()),
          server_(test_io()),
          wake_(test_io()) {}

    static asio::awaitable<void> run(std::shared_ptr<SlowLink> link, ip::tcp::endpoint server) {
        boost::system::error_code error;
        co_await link->acceptor_.async_accept(link->client_, asio::redirect_error(asio::use_awaitable, error));
        link->acceptor_.close();
        if (!error) link->server_.open(server.protocol(), error);
        if (!error) link->server_.bind(ip::tcp::endpoint(link->from_, 0), error);
        if (!error) co_await link->server_.async_connect(server, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        co_await (link->to_server() && link->hold_back() && link->deliver_late());
    }

    asio::awaitable<void> to_server() {
        std::array<char, 4096> buffer;
        for (;;) {
            boost::system::error_code error;
            const std::size_t size = co_await client_.async_read_some(asio::buffer(buffer),
                                                                      asio::redirect_error(asio::use_awaitable, error));
            if (!error) {
                co_await asio::async_write(server_, asio::buffer(buffer.data(), size),
                                           asio::redirect_error(asio::use_awaitable, error));
            }
            if (error) break;
        }
        boost::system::error_code ignored;
        server_.shutdown(ip::tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> hold_back() {
        std::array<char, 4096> buffer;
        for (;;) {
            boost::system::error_code error;
            const std::size_t size = co_await server_.async_read_some(asio::buffer(buffer),
                                                                      asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            held_.emplace_back(Clock::now() + delay_, std::vector<char>(buffer.begin(), buffer.begin() + size));
            wake_.cancel();
        }
        server_ended_ = true;
        wake_.cancel();
    }

    asio::awaitable<void> deliver_late() {
        for (;;) {
            if (held_.empty() && server_ended_) break;
            boost::system::error_code error;
            wake_.expires_at(held_.empty() ? Clock::time_point::max() : held_.front().first);
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (held_.empty() || Clock::now() < held_.front().first) continue;
            co_await asio::async_write(client_, asio::buffer(held_.front().second),
                                       asio::redirect_error(asio::use_awaitable, error));
            held_.pop_front();
            if (error) break;
        }
        boost::system::error_code ignored;
        client_.close(ignored);
        server_.close(ignored);
    }

    ip::address from_;
    Clock::duration delay_;
    ip::tcp::acceptor acceptor_;
    ip::tcp::socket client_;
    ip::tcp::socket server_;
    asio::steady_timer wake_;  // the next held bytes are due, or more have come
    std::deque<std::pair<Clock::time_point, std::vector<char>>> held_;
    bool server_ended_ = false;
    bool over_ = false;
};

// A PC on a saturated uplink, whose every answer comes 3.5 s late, keeps its connection and its ID while a
// stranger asks for it every 100 ms and has it checked as often as strangers may, through three checks.
TEST(HostileClients, APcWhoseAnswersComeLateStaysConnectedThroughStrangersChecks) {
    auto limits = signaling_server::ServerLimits{};
    limits.stranger_check_interval = 1s;
    InProcessServer server(options_with(limits));
    constexpr int checks = 3;
    int pings = 0;
    int taken = 0;
    bool holder_lost = false;
    run(
        [&]() -> asio::awaitable<void> {
            auto link = SlowLink::open(endpoint_of(server), office_host, 3500ms);
            auto holder = co_await RawSignalingClient::open(link->endpoint(), this_host);
            co_await holder->send(Register{victim_id});
            auto answer = co_await holder->next();
            EXPECT_TRUE(answer && std::holds_alternative<Registered>(*answer)) << holder->failure();
            bool over = false;
            auto attack = [&]() -> asio::awaitable<void> {
                Stranger stranger(endpoint_of(server), victim_id);
                co_await stranger.start();
                // The limit only bounds a hang: the checks come at the server's pace, however long that is.
                const auto limit = Clock::now() + brivel::test::ready_limit(30s);
                while (pings < checks && !holder_lost && Clock::now() < limit) co_await pause_for(50ms);
                co_await stranger.stop();
                taken = stranger.times_it_got_the_id();
                over = true;
                holder->stream().next_layer().close();
            };
            co_await (listen_counting_pings(*holder, pings, over, holder_lost) && attack());
            while (!link->over()) co_await pause_for(20ms);
        }(),
        60s);
    std::printf("a PC answering 3.5 s late: %d checks, connection %s, the stranger took its ID %d times\n", pings,
                holder_lost ? "lost" : "kept", taken);
    EXPECT_GE(pings, checks);
    EXPECT_FALSE(holder_lost);
    EXPECT_EQ(taken, 0);
}

// A PC answers a stranger's check and then goes silent. Strangers go on asking and are refused without a check;
// the PC, back from its own address, has its old connection checked at once and gets its ID well within the
// 15 s its client waits.
TEST(HostileClients, APcBackFromItsOwnAddressIsNotHeldUpByStrangersChecks) {
    auto limits = signaling_server::ServerLimits{};
    // The holder answers the stranger's check in time however slow the machine, and strangers may have it
    // checked again as much later as usual.
    limits.holder_check_timeout = brivel::test::ready_limit(limits.holder_check_timeout);
    limits.stranger_check_interval = brivel::test::ready_limit(limits.stranger_check_interval);
    InProcessServer server(options_with(limits));
    Clock::duration took{};
    int taken = 0;
    run(
        [&]() -> asio::awaitable<void> {
            auto holder = co_await registered_client(server, this_host, victim_id);
            auto caller = co_await registered_client(server, third_host);
            // The holder reads, and so answers pings, until a session offer comes; then it reads no more.
            auto read_until_offer = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto event = co_await holder->next(brivel::test::ready_limit(30s));
                    if (!event || std::holds_alternative<IncomingOffer>(*event)) co_return;
                }
            };
            auto checked_stranger = [&]() -> asio::awaitable<void> {
                auto stranger = co_await RawSignalingClient::open(endpoint_of(server), other_host);
                co_await stranger->send(Register{victim_id});
                EXPECT_TRUE(refused_as_in_use(co_await stranger->next()));
                co_await caller->send(DurezudTo{victim_id});
            };
            co_await (read_until_offer() && checked_stranger());
            Stranger stranger(endpoint_of(server), victim_id);
            co_await stranger.start();
            co_await pause_for(1s);
            const auto started = Clock::now();
            auto pc = co_await RawSignalingClient::open(endpoint_of(server), this_host);
            co_await pc->send(Register{victim_id});
            auto answer = co_await pc->next(brivel::test::ready_limit(client_connect_limit));
            took = Clock::now() - started;
            EXPECT_TRUE(answer && std::holds_alternative<Registered>(*answer)) << pc->failure();
            co_await stranger.stop();
            taken = stranger.times_it_got_the_id();
        }(),
        60s);
    std::printf("a PC back from its own address after strangers' checks: its ID in %.1f s\n",
                std::chrono::duration<double>(took).count());
    // One check of the old connection, not a wait until strangers may have it checked again.
    EXPECT_GE(took, limits.holder_check_timeout);
    EXPECT_LT(took, limits.stranger_check_interval);
    EXPECT_EQ(taken, 0);
}

// Churn (connections that register and close as fast as they go) fills the kept IDs, from 256 addresses (one
// IPv6 /56's worth of networks) or from the NAT address a PC sits behind, while the PC's connection blips and
// a stranger asks for its ID every 100 ms: the PC gets its ID back every time.
TEST(HostileClients, ChurnFillingTheKeptIdsCannotCostAPcItsIdInABlip) {
    // A table small enough to fill in a second, with room for four IDs a source when 256 share it: more than
    // the PC's own address keeps here (its ID of each blip).
    auto limits = signaling_server::ServerLimits{};
    limits.max_kept_ids = 1024;
    struct Case {
        const char* name;
        int churning_addresses;  // 127.0.2.x, or the PC's own address when 0
    };
    const std::vector<Case> cases = {{"256 addresses churning", 256}, {"the PC's own address churning", 0}};
    constexpr int blips = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessServer server(options_with(limits));
        int churned = 0;
        int pc_got = 0;
        int stranger_got = 0;
        run(
            [&]() -> asio::awaitable<void> {
                bool over = false;
                auto churn = [&](int loop) -> asio::awaitable<void> {
                    for (int round = 0; !over; ++round) {
                        const auto from = c.churning_addresses == 0
                                              ? office_host
                                              : ip::make_address(fmt::format(
                                                    "127.0.2.{}", (loop + round * 32) % c.churning_addresses));
                        auto client = co_await RawSignalingClient::open(endpoint_of(server), from);
                        if (!client) {
                            co_await pause_for(10ms);
                            continue;
                        }
                        co_await client->send(Register{});
                        if (co_await client->next()) ++churned;
                    }
                };
                auto blip_race = [&]() -> asio::awaitable<void> {
                    while (churned < 2 * static_cast<int>(limits.max_kept_ids)) co_await pause_for(20ms);
                    for (int blip = 0; blip < blips; ++blip) {
                        const std::uint64_t id = victim_id + blip;
                        // The PC had its connection for a while (for hours, usually) before it blips.
                        auto held = co_await registered_client(server, office_host, id);
                        co_await pause_for(1s);
                        held.reset();
                        Stranger stranger(endpoint_of(server), id);
                        co_await stranger.start();
                        co_await pause_for(1s);
                        auto pc = co_await RawSignalingClient::open(endpoint_of(server), office_host);
                        co_await pc->send(Register{id});
                        auto answer = co_await pc->next(brivel::test::ready_limit(client_connect_limit));
                        if (answer && std::holds_alternative<Registered>(*answer)) ++pc_got;
                        co_await stranger.stop();
                        stranger_got += stranger.times_it_got_the_id();
                    }
                    over = true;
                };
                std::vector<asio::awaitable<void>> tasks;
                for (int loop = 0; loop < 32; ++loop) tasks.push_back(churn(loop));
                tasks.push_back(blip_race());
                co_await all_at_once(std::move(tasks));
            }(),
            120s);
        std::printf(
            "%s (%d register-and-close): the PC got its ID back in %d of %d blips, the stranger took it %d "
            "times\n",
            c.name, churned, pc_got, blips, stranger_got);
        EXPECT_EQ(pc_got, blips);
        EXPECT_EQ(stranger_got, 0);
    }
}

// A process's memory figure from /proc in bytes: "VmRSS" (resident now) or "VmHWM" (the most resident yet).
std::size_t memory_figure(pid_t pid, std::string_view figure) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(figure) && line.size() > figure.size() + 1) {
            return std::stoull(line.substr(figure.size() + 1)) * 1024;
        }
    }
    return 0;
}

// The processor time a process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
}

// The child of this process that runs `program`.
pid_t child_running(const std::string& program) {
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto after_name = text.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(text.substr(after_name + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        std::error_code error;
        if (parent == ::getpid() && std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error) == program) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Registered connections that never read send a stream of undecodable one-byte messages, each answered with
// "malformed message". The server holds back instead of queueing answers without end.
TEST(HostileClients, UnreadAnswersCostTheServerABoundedAmountPerConnection) {
    SignalingServerProcess process;
    const auto parsed = parse_websocket_url(process.url());
    ASSERT_TRUE(parsed) << "the server did not say where it listens: " << process.url();
    const auto url = *parsed;
    const pid_t pid = child_running(std::filesystem::canonical(BRIVEL_SIGNALING_SERVER_PROGRAM));
    ASSERT_GT(pid, 0);
    const ip::tcp::endpoint server(ip::make_address(url.host), url.port);
    constexpr std::size_t connections = 20;
    constexpr std::size_t frames = 300'000;
    // A masked binary frame of one byte that decodes as no request.
    std::vector<std::uint8_t> flood;
    for (std::size_t i = 0; i < frames; ++i) flood.insert(flood.end(), {0x82, 0x81, 0, 0, 0, 0, 0xFF});
    std::size_t before = 0;
    std::size_t during = 0;
    run(
        [&]() -> asio::awaitable<void> {
            std::vector<std::unique_ptr<RawSignalingClient>> clients;
            for (std::size_t i = 0; i < connections; ++i) {
                auto client = co_await RawSignalingClient::open(server, this_host, 4096);
                co_await client->send(Register{});
                co_await client->next();
                clients.push_back(std::move(client));
            }
            before = memory_figure(pid, "VmRSS");
            std::size_t flooding = clients.size();
            auto write_flood = [&](RawSignalingClient& client) -> asio::awaitable<void> {
                auto& tcp = client.stream().next_layer();
                tcp.expires_after(10s);
                boost::system::error_code ignored;
                co_await asio::async_write(tcp, asio::buffer(flood),
                                           asio::redirect_error(asio::use_awaitable, ignored));
                --flooding;
            };
            for (auto& client : clients)
                asio::co_spawn(co_await asio::this_coro::executor, write_flood(*client), asio::detached);
            while (flooding > 0) co_await pause_for(50ms);
            // The messages wait in the kernel's buffers until the server has read them all.
            for (auto busy = cpu_ticks(pid), idle_polls = 0L; idle_polls < 3;) {
                co_await pause_for(300ms);
                const auto now = cpu_ticks(pid);
                idle_polls = now == busy ? idle_polls + 1 : 0;
                busy = now;
            }
            during = memory_figure(pid, "VmHWM");
        }(),
        120s);
    const double per_connection = (static_cast<double>(during) - static_cast<double>(before)) / connections;
    std::printf("server resident memory %.1f MB -> at most %.1f MB: %.2f MB per connection that does not read\n",
                before / 1e6, during / 1e6, per_connection / 1e6);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so there the resident size says nothing of this.
    EXPECT_LT(per_connection, 1.5e6);
#endif
}

// Sessions opened and declined as fast as one pair of PCs can, with nothing paced: a fixed number of them, in
// rounds of fewer than the sessions one PC may have open. A session's lines are held to one a second, so the
// log grows by a few KB a second at most, however many sessions each second brings.
TEST(HostileClients, SessionFloodWritesLittleToTheLog) {
    constexpr std::size_t rounds = 50;
    constexpr std::size_t per_round = 16;
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    InProcessServer server(options_with(unpaced_limits()));
    std::size_t sessions = 0;
    Clock::duration took{};
    run(
        [&]() -> asio::awaitable<void> {
            auto caller = co_await registered_client(server, this_host);
            auto callee = co_await registered_client(server, this_host, victim_id);
            const auto started = Clock::now();
            for (std::size_t round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < per_round; ++i) co_await caller->send(DurezudTo{victim_id});
                for (std::size_t i = 0; i < per_round; ++i) {
                    auto offer = co_await callee->next();
                    if (!offer || !std::holds_alternative<IncomingOffer>(*offer)) co_return;
                    co_await callee->send(OfferAnswer{std::get<IncomingOffer>(*offer).session, false});
                }
                for (std::size_t i = 0; i < 2 * per_round; ++i) co_await caller->next();
                sessions += per_round;
            }
            took = Clock::now() - started;
        }(),
        60s);
    std::size_t bytes = 0;
    for (const auto& record : sink->records()) bytes += log::format_line(record).size() + 1;
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("session flood: %zu sessions in %.2f s wrote %zu log bytes (%.2f a session, %.0f a second)\n", sessions,
                seconds, bytes, static_cast<double>(bytes) / static_cast<double>(sessions), bytes / seconds);
    ASSERT_EQ(sessions, rounds * per_round);
    // The server writes a session line at most once a second, so the log grows with the seconds the flood took,
    // however many sessions came in them: a line for each session would be over 100 bytes a session.
    EXPECT_LT(static_cast<double>(bytes), 2048 + 4096 * seconds);
}

}  // namespace
}  // namespace brivel::signaling::test

namespace brivel::signaling_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using signaling::test::ids_from;

TEST(TokenBucket, GivesTheBurstThenOnePerInterval) {
    const Pace pace{.burst = 3, .interval = 10s};
    const auto start = Clock::now();
    TokenBucket bucket;
    EXPECT_TRUE(bucket.full(pace, start));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(pace, start));
    EXPECT_FALSE(bucket.take(pace, start + 9s));
    EXPECT_TRUE(bucket.take(pace, start + 10s));
    EXPECT_FALSE(bucket.take(pace, start + 19s));
    // A long pause earns no more than the burst.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(pace, start + 1h));
    EXPECT_FALSE(bucket.take(pace, start + 1h));
    EXPECT_FALSE(bucket.full(pace, start + 1h + 29s));
    EXPECT_TRUE(bucket.full(pace, start + 1h + 30s));
}

// The table drops buckets that have refilled, and while it is full of others a new source is refused, not
// let through unpaced.
TEST(PacingTable, ForgetsRefilledSourcesAndRefusesNewOnesWhileFull) {
    PacingTable table({.burst = 2, .interval = 5s}, 3);
    const auto start = Clock::now();
    for (const char* source : {"a", "b", "c"}) EXPECT_TRUE(table.take(source, start));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.take("d", start + 1s));
    EXPECT_TRUE(table.take("a", start + 1s));  // known sources go on at their pace
    EXPECT_FALSE(table.take("a", start + 1s));
    // "b" and "c" have refilled by then; "a" has earned one more, not its whole burst.
    EXPECT_TRUE(table.take("d", start + 6s));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.take("a", start + 6s));
    EXPECT_FALSE(table.take("a", start + 6s));
}

TEST(KeptIds, WaitForTheirSourceUntilTheTimeIsUp) {
    KeptIds kept(60s, 10, 100);
    const auto start = Clock::now();
    kept.keep(1, "office", 1h, start);
    const auto kept_for = kept.kept_for(1, start + 59s);
    ASSERT_TRUE(kept_for.has_value());
    EXPECT_EQ(*kept_for->source, "office");
    EXPECT_EQ(kept_for->until, start + 60s);
    EXPECT_FALSE(kept.kept_for(1, start + 60s).has_value());
    EXPECT_FALSE(kept.kept_for(2, start).has_value());
    // Held again: no longer kept.
    kept.release(1);
    EXPECT_FALSE(kept.kept_for(1, start + 1s).has_value());
    EXPECT_EQ(kept.size(), 0u);
}

// Which entry makes room: a source over its share gives up its shortest-held entry (of those held alike, the
// latest), and a full table takes from the source that keeps the most; the newcomer itself when it is the one
// least worth keeping. Expired entries make room again.
TEST(KeptIds, RoomComesFromTheShortestHeldOfTheSourceThatKeepsTheMost) {
    struct Keep {
        std::uint64_t id;
        const char* source;
        std::chrono::milliseconds held_for;
    };
    struct Case {
        const char* name;
        std::vector<Keep> keeps;
        std::vector<std::uint64_t> kept;  // the IDs kept after all of them, in order
    };
    const std::vector<Case> cases = {
        {"a source over its share drops its shortest-held",
         {{1, "nat", 10min}, {2, "nat", 5ms}, {3, "nat", 2h}, {4, "nat", 7ms}},
         {1, 3, 4}},
        {"held alike, the latest goes first",
         {{1, "nat", 5ms}, {2, "nat", 5ms}, {3, "nat", 5ms}, {4, "nat", 5ms}},
         {1, 2, 3}},
        {"a newcomer held shorter than the rest is the one not kept",
         {{1, "nat", 1h}, {2, "nat", 1h}, {3, "nat", 1h}, {4, "nat", 1ms}},
         {1, 2, 3}},
        {"a full table takes from the source that keeps the most, however long the newcomer was held",
         {{1, "churn", 1h}, {2, "churn", 1h}, {3, "churn", 1h}, {4, "other", 1h}, {5, "other", 1h}, {6, "pc", 0ms}},
         {1, 2, 4, 5, 6}},
        {"a full table takes from the newcomer's own source when it keeps the most",
         {{1, "pc", 1ms}, {2, "churn", 1ms}, {3, "churn", 1h}, {4, "other", 1ms}, {5, "other", 1h}, {6, "churn", 1h}},
         {1, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptIds kept(60s, 3, 5);
        const auto start = Clock::now();
        for (const auto& k : c.keeps) kept.keep(k.id, k.source, k.held_for, start);
        std::vector<std::uint64_t> still_kept;
        for (const auto& k : c.keeps) {
            if (kept.kept_for(k.id, start).has_value()) still_kept.push_back(k.id);
        }
        EXPECT_EQ(still_kept, c.kept);
        EXPECT_EQ(kept.size(), c.kept.size());
    }
    KeptIds kept(60s, 3, 5);
    const auto start = Clock::now();
    for (std::uint64_t id = 1; id <= 5; ++id) kept.keep(id, "source " + std::to_string(id), 1h, start);
    kept.keep(6, "pc", 1h, start + 61s);
    EXPECT_EQ(kept.size(), 1u);
}

// Churn as the attackers played it, at full size: many sources (or one busy NAT) register and close as fast
// as they can, filling the table, while a real PC's connection blips. The PC's ID stays kept for its source
// for the whole kept time, and the table stays within its size.
TEST(KeptIds, ChurnNeverPushesOutARealPcsId) {
    const signaling_server::ServerLimits limits;
    struct Case {
        const char* name;
        std::size_t churning_sources;
        std::size_t churn_per_second;
        bool pc_behind_the_churn;  // the PC shares the churning NAT's address
    };
    const std::vector<Case> cases = {
        {"400 sources churning", 400, 3'400, false},
        {"a busy NAT's own churn", 1, 97'000 / 20, true},
    };
    constexpr std::uint64_t pc_id = 314'159'265;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptIds kept(limits.id_kept_for, limits.max_connections_per_address, limits.max_kept_ids);
        const auto start = Clock::now();
        const auto step = std::chrono::duration_cast<Clock::duration>(1s) / c.churn_per_second;
        const std::string pc_source = c.pc_behind_the_churn ? "source 0" : "the PC's network";
        std::vector<std::string> sources;
        for (std::size_t i = 0; i < c.churning_sources; ++i) sources.push_back("source " + std::to_string(i));
        std::uint64_t churned_id = 100'000'000;
        std::size_t most = 0;
        auto churn_until = [&](Clock::time_point until, Clock::time_point& now) {
            for (; now < until; now += step) {
                kept.keep(churned_id, sources[churned_id % sources.size()], 3ms, now);
                ++churned_id;
                most = std::max(most, kept.size());
            }
        };
        // The table is full before the PC blips, and the churn goes on until its kept time is almost up.
        auto now = start;
        churn_until(start + 90s, now);
        const auto blipped = now;
        kept.keep(pc_id, pc_source, 2h, blipped);
        churn_until(blipped + limits.id_kept_for - 1s, now);
        const auto kept_for = kept.kept_for(pc_id, now);
        std::printf("%s: %llu keeps, at most %zu kept; the PC's ID %s\n", c.name,
                    static_cast<unsigned long long>(churned_id - 100'000'000), most, kept_for ? "still kept" : "lost");
        ASSERT_TRUE(kept_for.has_value());
        EXPECT_EQ(*kept_for->source, pc_source);
        EXPECT_LE(most, limits.max_kept_ids);
    }
}

// One question to the table, and whether it is answered.
struct Question {
    const char* source;
    std::vector<std::uint64_t> ids;
    std::chrono::seconds at;
    bool answered;
};

// Asks the questions in order, and then how many IDs the table remembers.
std::size_t ask_all(RecentlyAskedIds& asked, const std::vector<Question>& questions) {
    const auto start = Clock::now();
    for (const auto& question : questions) {
        EXPECT_EQ(asked.ask(question.source, question.ids, start + question.at), question.answered)
            << question.source << " at " << question.at.count() << " s";
    }
    return asked.size();
}

TEST(RecentlyAskedIds, IdsAskedAgainCostNothingAndNewOnesTakeRoom) {
    RecentlyAskedIds asked(5, 60s, 100);
    std::vector<Question> questions;
    // Many PCs behind one address asking the same places, over and over.
    for (int pass = 0; pass < 100; ++pass) questions.push_back({"office", {1, 2, 3}, pass * 1s, true});
    questions.insert(questions.end(), {
                                          {"office", {3, 4, 5, 5}, 100s, true},
                                          {"office", {6}, 100s, false},
                                          // A refused question is not remembered; what is still costs nothing.
                                          {"office", {6}, 100s, false},
                                          {"office", {1, 4}, 100s, true},
                                          // Another source has room of its own.
                                          {"home", {6}, 100s, true},
                                      });
    EXPECT_EQ(ask_all(asked, questions), 6u);
}

// An ID is remembered from the last time it was asked for one to two windows: a source that stops asking
// about some IDs has room for others only once they have aged out, never sooner than a window after.
TEST(RecentlyAskedIds, RoomComesBackAWindowAfterAnIdWasLastAsked) {
    RecentlyAskedIds asked(4, 60s, 100);
    EXPECT_EQ(ask_all(asked,
                      {
                          {"scanner", {1, 2, 3, 4}, 0s, true},
                          {"scanner", {5, 6}, 59s, false},
                          // 1 and 2 are asked on; 3 and 4, last asked a window ago, stay remembered for now.
                          {"scanner", {1, 2}, 61s, true},
                          {"scanner", {5, 6}, 61s, false},
                          // Two windows on, 3 and 4 have aged out and 1 and 2, asked again at 61 s, have not.
                          {"scanner", {5, 6}, 121s, true},
                          {"scanner", {7}, 121s, false},
                      }),
              4u);
}

// While the table remembers as many IDs as it may, room for another source comes from the sources that
// remember the most, never from one that remembers few. A source loses no charge by that: what it has lost
// costs again, within the same allowance, until its charges age out.
TEST(RecentlyAskedIds, AFullTableMakesRoomFromTheSourcesThatHoldTheMost) {
    // Sources' own bookkeeping left out of the count, so that the numbers here are IDs alone.
    RecentlyAskedIds asked(10, 60s, 24, 0);
    EXPECT_EQ(ask_all(asked,
                      {
                          {"a", ids_from(1, 10), 0s, true},
                          {"b", ids_from(11, 20), 0s, true},
                          {"c", ids_from(101, 104), 1s, true},
                          // Full: "a" and "b" give up some of theirs, "c" none.
                          {"d", ids_from(201, 204), 2s, true},
                          // All of "c"'s first four are still remembered, or these six would be over its allowance.
                          {"c", ids_from(101, 110), 3s, true},
                          {"a", {21}, 3s, false},
                          {"a", ids_from(1, 10), 3s, false},
                          // Two windows on, every charge has aged out.
                          {"a", ids_from(21, 30), 125s, true},
                      }),
              10u);
}

// Memory follows what the table remembers, not the most it ever did, whatever the mix of sources: many sources
// with a few thousand IDs each, then ageing, then rounds of fewer sources with many IDs each.
TEST(RecentlyAskedIds, MemoryFollowsWhatIsRemembered) {
    RecentlyAskedIds asked(10'000, 60s, 2'000'000);
    const auto start = Clock::now();
    // Everything the table holds, sources and their arrays' slack included, at most this much per ID remembered.
    constexpr std::size_t bytes_per_id = 24;
    constexpr std::size_t empty_table_bytes = 4096;
    std::uint64_t next_id = 100'000'000;
    int next_source = 0;
    auto round = [&](int sources, std::size_t ids_each, std::chrono::seconds at) {
        for (int source = 0; source < sources; ++source) {
            const std::string name = fmt::format("2001:db8:{:x}::/64", next_source++);
            for (std::size_t asked_ids = 0; asked_ids < ids_each; asked_ids += 50) {
                EXPECT_TRUE(asked.ask(name, ids_from(next_id, next_id + 49), start + at));
                next_id += 50;
            }
        }
    };
    round(1'000, 2'000, 0s);
    EXPECT_GE(asked.size(), 1'800'000u);
    EXPECT_LE(asked.size() + 1'000 * RecentlyAskedIds::default_source_cost, 2'000'000u);
    EXPECT_LE(asked.memory_bytes(), bytes_per_id * asked.size());
    // Two windows on, the first sources have aged out; one question sweeps them away.
    round(1, 50, 121s);
    EXPECT_EQ(asked.size(), 50u);
    EXPECT_LE(asked.memory_bytes(), empty_table_bytes + bytes_per_id * asked.size());
    std::size_t most = 0;
    for (int rounds = 0; rounds < 4; ++rounds) {
        round(150, 10'000, 200s + rounds * 60s);
        EXPECT_LE(asked.size(), 2'000'000u);
        EXPECT_LE(asked.memory_bytes(), empty_table_bytes + bytes_per_id * asked.size());
        most = std::max(most, asked.memory_bytes());
    }
    std::printf("presence table: 2,000,000 IDs of 1,000 sources, then four rounds of 150 x 10,000: at most %.1f MB\n",
                most / 1e6);
}

// A crowd of sources asking one ID each (an IPv6 attacker has millions of /64 networks) cannot make the table
// hold more than its size says: each source counts as IDs of its own, and while every source is down to one ID,
// those with a single charge make room for the next, which is served.
TEST(RecentlyAskedIds, ACrowdOfOneIdSourcesStaysWithinTheTablesMemory) {
    constexpr std::size_t table = 170'000;
    RecentlyAskedIds asked(10'000, 60s, table);
    const auto start = Clock::now();
    const std::size_t empty_bytes = asked.memory_bytes();
    std::size_t most = 0;
    for (std::uint64_t source = 0; source < 100'000; ++source) {
        const auto at = start + std::chrono::milliseconds(source / 100);
        ASSERT_TRUE(asked.ask(fmt::format("2001:db8:{:x}::/64", source),
                              ids_from(100'000'000 + source, 100'000'000 + source), at))
            << "source " << source;
        if (source % 1'000 == 0) most = std::max(most, asked.memory_bytes());
    }
    most = std::max(most, asked.memory_bytes());
    // About 110 bytes a source (its map node, bucket and one-entry array) for 17 IDs' room.
    EXPECT_LE(most, empty_bytes + 8 * table);
}

// A source that asks a few of its many remembered IDs again, in the same window or the next, costs what it
// asked and copies nothing of the rest.
TEST(RecentlyAskedIds, AskingAFewAgainTouchesNothingElse) {
    RecentlyAskedIds asked(10'000, 60s, 2'000'000);
    const auto start = Clock::now();
    for (std::uint64_t first = 1; first <= 10'000; first += 50) {
        ASSERT_TRUE(asked.ask("office", ids_from(first, first + 49), start));
    }
    for (const auto at : {1s, 61s, 62s}) {
        test::CountedAllocations allocations;
        EXPECT_TRUE(asked.ask("office", ids_from(5'000, 5'004), start + at));
        EXPECT_LT(allocations.bytes(), 1024u) << "at " << at.count() << " s";
    }
    EXPECT_EQ(asked.size(), 10'000u);
}

}  // namespace
}  // namespace brivel::signaling_server
