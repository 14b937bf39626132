/*
 * Tests how one PC connects to another. await_peer_route and await_peer_candidates read a single
 * session's events from a signaling subscription, and every matching event restarts their timeout.
 * durezud_to_peer registers with a FakeSignalingServer whose replies are scripted per request
 * kind, and each way it fails must give a FailureKind and an exact text. The last table signs in
 * to a QUIC host running in the same test, over loopback. run() drives each coroutine to
 * completion, and in the parameterized wait tests the events are all sent before the wait begins.
 */
#include "brivel/app/peer/peer_connection.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/security/security_error.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "brivel/transport/accept_session.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/sign_in.hpp"
#include "brivel/transport/udp_socket.hpp"
#include "fake_signaling_server.hpp"
#include "ready_wait.hpp"
#include "test_app_state.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using signaling::test::FakeReply;
using signaling::test::FakeSignalingServer;
using signaling::test::run;
using signaling::test::TestAppState;
using transfer::FailureKind;

// Events tagged session 8 belong to another session and must be skipped.
constexpr std::uint64_t session_number = 7;
constexpr std::uint64_t own_id = 111'222'333;
constexpr std::uint64_t target_id = 444'555'666;

// Only the port differs, which makes endpoints easy to tell apart. Port 0 asks the OS for a free
// port when binding.
asio::ip::udp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// ---- await_peer_route: the events are queued before the wait starts ----

struct RouteCase {
    std::string name;
    std::vector<signaling::SignalingEvent> events;
    bool fail_on_server_error = false;
    // Set: the wait must succeed with these candidates. Empty: it must fail.
    std::optional<std::vector<asio::ip::udp::endpoint>> candidates;  // none: the wait fails
    // On success this is the route's relays string; on failure it is the error text.
    std::string relays_or_error;
};

// Makes gtest print only the case name instead of the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class AwaitPeerRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(AwaitPeerRoute, ReadsTheSessionsEventsOnly) {
    const RouteCase& c = GetParam();
    SignalingEventSender sender(signaling_event_capacity);
    // Subscribing before the sends lets the subscription keep every event queued below.
    auto events = sender.subscribe();
    for (const auto& event : c.events) sender.send(event);
    auto route = run(await_peer_route(events, session_number, c.fail_on_server_error, 200ms));
    if (c.candidates) {
        ASSERT_TRUE(route) << route.error();
        EXPECT_EQ(route->candidates, *c.candidates);
        EXPECT_EQ(route->relays, c.relays_or_error);
        // relay_info sets this first token byte, so seeing it shows that the RelayInfo's token
        // reached the route.
        EXPECT_EQ(route->token[0], 0x5A);
    } else {
        ASSERT_FALSE(route);
        EXPECT_EQ(route.error(), c.relays_or_error);
    }
}

signaling::RelayInfo relay_info(std::uint64_t session, std::string relays) {
    // The session, the relays string and an empty token.
    signaling::RelayInfo info{session, std::move(relays), {}};
    info.token[0] = 0x5A;
    return info;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwaitPeerRoute,
    testing::Values(
        RouteCase{"NewestCandidatesOfTheSessionWin",
                  {signaling::PeerCandidates{session_number, 0, {loopback(1)}, {}},
                   signaling::PeerCandidates{8, 0, {loopback(2)}, {}},
                   signaling::PeerCandidates{session_number, 0, {loopback(3), loopback(4)}, {}},
                   relay_info(8, "udp://other"), relay_info(session_number, "udp://127.0.0.1:7400")},
                  true,
                  std::vector{loopback(3), loopback(4)},
                  "udp://127.0.0.1:7400"},
        RouteCase{"NoCandidatesGiveAnEmptyList",
                  {relay_info(session_number, "")},
                  true,
                  std::vector<asio::ip::udp::endpoint>{},
                  ""},
        RouteCase{"ServerErrorIgnoredWhenAnswering",
                  {signaling::ServerError{"quota"}, relay_info(session_number, "r")},
                  false,
                  std::vector<asio::ip::udp::endpoint>{},
                  "r"},
        RouteCase{"ServerErrorEndsTheWaitWhenConnecting",
                  {signaling::ServerError{"quota"}, relay_info(session_number, "r")},
                  true,
                  std::nullopt,
                  "signaling error: quota"},
        RouteCase{
            "MalformedMessageNeverEndsIt",
            {signaling::ServerError{std::string(signaling::malformed_message_text)}, relay_info(session_number, "r")},
            true,
            std::vector<asio::ip::udp::endpoint>{},
            "r"},
        RouteCase{
            "OtherSessionsOnlyTimeOut", {relay_info(8, "r")}, true, std::nullopt, std::string(server_timed_out_text)}),
    [](const testing::TestParamInfo<RouteCase>& param_info) { return param_info.param.name; });

TEST(AwaitPeerRouteEnd, ClosedSubscriptionEndsTheWait) {
    auto sender = std::make_unique<SignalingEventSender>(signaling_event_capacity);
    auto events = sender->subscribe();
    // Destroying the sender closes the subscription, so the wait ends with signaling_closed_text
    // well before its 5 s limit.
    sender.reset();
    auto route = run(await_peer_route(events, session_number, true, 5s));
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error(), signaling_closed_text);
}

TEST(AwaitPeerRouteEnd, FallingBehindKeepsWaitingForTheRoute) {
    SignalingEventSender sender(2);
    auto events = sender.subscribe();
    // Capacity 2 and six events: the subscriber falls behind and loses older events. The wait goes
    // on and still reads the RelayInfo, which is among the newest.
    for (int i = 0; i < 5; ++i) sender.send(signaling::Online{{1}});
    sender.send(relay_info(session_number, "r"));
    auto route = run(await_peer_route(events, session_number, true, 200ms));
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->relays, "r");
}

// `count` events of no session, `pace` apart, and then the session's route.
asio::awaitable<void> feed_slowly(SignalingEventSender* sender, int count, std::chrono::milliseconds pace) {
    for (int i = 0; i < count; ++i) {
        co_await signaling::test::pause_for(pace);
        sender->send(signaling::Online{{1}});
    }
    sender->send(relay_info(session_number, "r"));
}

TEST(AwaitPeerRouteEnd, EveryEventStartsTheWaitAfresh) {
    // Events a twentieth of the wait apart, for longer than one wait: the route comes after a wait that no
    // event started afresh would have ended. Only a machine that stalls a sleeping task for nearly the whole
    // wait could fail it.
    const auto wait = brivel::test::ready_limit(3s);
    // 22 events at wait / 20 apart means the route comes after 1.1 waits, which is later than a
    // timer that no event restarts would allow.
    const auto pace = wait / 20;
    const int count = 22;
    SignalingEventSender sender(signaling_event_capacity);
    auto events = sender.subscribe();
    auto route = run([&]() -> asio::awaitable<std::expected<PeerRoute, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        // The feeding ends within the run also when the wait fails: nothing is left to use the sender later.
        auto feeding = feed_slowly(&sender, count, pace);
        auto waiting = await_peer_route(events, session_number, true, wait);
        // && runs both coroutines at once and waits for both. Feeding returns nothing, so the
        // result is the route from waiting.
        co_return co_await (std::move(feeding) && std::move(waiting));
    }());
    ASSERT_TRUE(route) << route.error();
}

TEST(AwaitPeerRouteEnd, KnownCandidatesStandUntilTheSessionsOwnCome) {
    SignalingEventSender sender(signaling_event_capacity);
    auto events = sender.subscribe();
    sender.send(signaling::PeerCandidates{8, 0, {loopback(2)}, {}});
    sender.send(relay_info(session_number, "r"));
    // The known candidates given as the last argument stand, because only session 8 sends a list.
    auto route = run(await_peer_route(events, session_number, true, 5s, {loopback(1)}));
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->candidates, std::vector<asio::ip::udp::endpoint>{loopback(1)});
}

// The receiving PC learns the sender's candidates before it sends its own, to punch first.
struct CandidatesCase {
    std::string name;
    std::vector<signaling::SignalingEvent> events;
    // Passed as the sender's capacity; a small value makes the subscriber fall behind.
    int subscriber_capacity = 16;
    std::expected<std::vector<asio::ip::udp::endpoint>, std::string> expected;
};

void PrintTo(const CandidatesCase& c, std::ostream* os) {
    *os << c.name;
}

class AwaitPeerCandidates : public testing::TestWithParam<CandidatesCase> {};

TEST_P(AwaitPeerCandidates, EndsAtTheSessionsFirstList) {
    const auto& c = GetParam();
    SignalingEventSender sender(static_cast<std::size_t>(c.subscriber_capacity));
    auto events = sender.subscribe();
    for (const auto& event : c.events) sender.send(event);
    auto candidates = run(await_peer_candidates(events, session_number, true, 300ms));
    EXPECT_EQ(candidates, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwaitPeerCandidates,
    testing::Values(CandidatesCase{"FirstListOfTheSession",
                                   {signaling::PeerCandidates{8, 0, {loopback(3)}, {}}, signaling::Online{{1}},
                                    signaling::PeerCandidates{session_number, 0, {loopback(1)}, {}},
                                    signaling::PeerCandidates{session_number, 0, {loopback(2)}, {}}},
                                   16,
                                   std::vector<asio::ip::udp::endpoint>{loopback(1)}},
                    CandidatesCase{"EmptyListOfTheSession",
                                   {signaling::PeerCandidates{session_number, 0, {}, {}}},
                                   16,
                                   std::vector<asio::ip::udp::endpoint>{}},
                    CandidatesCase{"FallingBehindEndsItEmpty",
                                   {signaling::Online{{1}}, signaling::Online{{2}}, signaling::Online{{3}},
                                    signaling::PeerCandidates{session_number, 0, {loopback(1)}, {}}},
                                   2,
                                   std::vector<asio::ip::udp::endpoint>{}},
                    CandidatesCase{"ServerErrorEndsIt",
                                   {signaling::ServerError{"quota"}},
                                   16,
                                   std::unexpected(std::string("signaling error: quota"))},
                    CandidatesCase{"NothingOfTheSessionTimesOut",
                                   {signaling::PeerCandidates{8, 0, {loopback(3)}, {}}},
                                   16,
                                   std::unexpected(std::string(server_timed_out_text))}),
    [](const testing::TestParamInfo<CandidatesCase>& param_info) { return param_info.param.name; });

// ---- durezud_to_peer against a scripted server ----

// Limits that only bound a hang: every answer a case waits for comes long before them.
PeerTimings answered_timings() {
    // Every limit comes from ready_limit(5s).
    PeerTimings timings;
    timings.session_opened = brivel::test::ready_limit(5s);
    timings.route_event = brivel::test::ready_limit(5s);
    timings.transport = brivel::test::ready_limit(5s);
    timings.direct_limit = brivel::test::ready_limit(5s);
    timings.sign_in = brivel::test::ready_limit(5s);
    return timings;
}

// The limit a case is about.
using TimedWait = PeerTimings::Duration PeerTimings::*;

// Those limits with the one a case is about cut short: that wait times out, and only that one.
PeerTimings timing_out(TimedWait wait) {
    PeerTimings timings = answered_timings();
    // Only the chosen wait becomes 500 ms, so the failure text shows which wait ran out.
    timings.*wait = 500ms;
    return timings;
}

// What the scripted server does after `Register`: answers `DurezudTo` and `Candidates` as told.
struct ServerScript {
    std::function<FakeReply(const signaling::DurezudTo&)> on_durezud;
    // By default Candidates gets no reply, so any wait for the route is left to time out.
    std::function<FakeReply(const signaling::Candidates&)> on_candidates = [](const signaling::Candidates&) {
        return FakeReply{};
    };
};

FakeSignalingServer::Script scripted(ServerScript script) {
    // No request: no reply. Register gets the usual registration answer for own_id. DurezudTo and
    // Candidates go to the script, and anything else, such as a heartbeat, gets no reply. The int
    // argument is not used.
    return [script](const std::optional<signaling::SignalingRequest>& request, int) -> FakeReply {
        if (!request) return {};
        if (std::holds_alternative<signaling::Register>(*request))
            return signaling::test::register_only(request, own_id);
        if (const auto* durezud = std::get_if<signaling::DurezudTo>(&*request)) return script.on_durezud(*durezud);
        if (const auto* offered = std::get_if<signaling::Candidates>(&*request)) return script.on_candidates(*offered);
        return {};
    };
}

FakeReply opened(const signaling::DurezudTo& request) {
    FakeReply reply;
    // The session number and the requested target; a SessionOpened for another target is not taken
    // as this request's session.
    reply.send(signaling::SessionOpened{session_number, request.target});
    return reply;
}

[[nodiscard]] std::expected<PeerSession, transfer::TransferFailure> connect(
    TestAppState& pc, std::string number, const PeerTimings& timings = answered_timings()) {
    const SignalingApp app = signaling::test::quick_signaling_app();
    return run([&]() -> asio::awaitable<std::expected<PeerSession, transfer::TransferFailure>> {
        co_return co_await durezud_to_peer(pc.state(), app, number, target_id, timings);
    }());
}

struct FailureCase {
    std::string name;
    ServerScript script;
    FailureKind kind;
    std::string text;
    // When set, only that wait is shortened, by timing_out.
    TimedWait timed_out = nullptr;  // the wait that ends the attempt; none: an answer ends it
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DurezudFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(DurezudFailures, GiveTheKindAndText) {
    const FailureCase& c = GetParam();
    FakeSignalingServer server(scripted(c.script));
    TestAppState pc(server.url());
    auto session = connect(pc, "12345678", c.timed_out ? timing_out(c.timed_out) : answered_timings());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    EXPECT_EQ(session.error().text, c.text);
}

FakeReply error_reply(std::string text) {
    FakeReply reply;
    reply.send(signaling::ServerError{std::move(text)});
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DurezudFailures,
    testing::Values(
        FailureCase{"OfflinePeer",
                    {[](const signaling::DurezudTo&) {
                        // An error carrying the offline marker becomes peer_offline_text and is
                        // retried.
                        return error_reply(fmt::format("peer 444555666 {}", signaling::offline_marker_text));
                    }},
                    FailureKind::Retry,
                    std::string(peer_offline_text)},
        FailureCase{"OtherServerError",
                    {[](const signaling::DurezudTo&) { return error_reply("too many sessions"); }},
                    FailureKind::Retry,
                    "could not reach the other PC: too many sessions"},
        FailureCase{"SessionOfAnotherTargetIsNotOurs",
                    {[](const signaling::DurezudTo&) {
                        FakeReply reply;
                        // The SessionOpened names 999999999 instead of target_id, so it is ignored
                        // and the session_opened wait times out.
                        reply.send(signaling::SessionOpened{session_number, 999'999'999});
                        return reply;
                    }},
                    FailureKind::Retry,
                    "could not reach the other PC: timed out waiting for the server",
                    &PeerTimings::session_opened},
        FailureCase{"NoRouteComes",
                    {opened},
                    FailureKind::Retry,
                    "could not reach the other PC: timed out waiting for the server",
                    &PeerTimings::route_event},
        FailureCase{"ErrorWhileWaitingForTheRoute",
                    {opened, [](const signaling::Candidates&) { return error_reply("relay list unavailable"); }},
                    FailureKind::Retry,
                    "could not reach the other PC: signaling error: relay list unavailable"},
        FailureCase{"NoPathToThePeer",
                    {[](const signaling::DurezudTo& request) {
                         FakeReply reply;
                         // The malformed-message error is ignored. The session then opens, and the
                         // RelayInfo has no relays while no candidates came, so both direct and
                         // relay attempts fail without any timeout.
                         reply.send(signaling::ServerError{std::string(signaling::malformed_message_text)});
                         reply.send(signaling::SessionOpened{session_number, request.target});
                         return reply;
                     },
                     [](const signaling::Candidates& offered) {
                         FakeReply reply;
                         reply.send(relay_info(offered.session, ""));
                         return reply;
                     }},
                    FailureKind::Retry,
                    "could not connect to the other PC: all connection attempts (direct P2P and relay) failed"}),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// A PC whose ID another connected PC holds says so in the job's text, and the job is tried again later.
TEST(DurezudToPeer, RefusedRegistrationSaysWhyAndIsRetried) {
    // Every request, Register included, gets the id-in-use error, so registration is refused.
    FakeSignalingServer server([](const auto&, int) {
        return FakeReply{}.send(signaling::ServerError{std::string(signaling::id_in_use_text)});
    });
    TestAppState pc(server.url());
    auto session = connect(pc, "12345678");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, FailureKind::Retry);
    EXPECT_EQ(session.error().text,
              "no connection to the server: signaling error during registration: this ID is in use by another "
              "connected PC");
}

TEST(DurezudToPeer, WithoutAServerSaysSo) {
    // The test expects connecting to this address to fail, giving a Retry whose text starts with
    // the no-connection prefix.
    TestAppState pc("ws://127.0.0.1:9/ws");
    auto session = connect(pc, "12345678");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, FailureKind::Retry);
    EXPECT_TRUE(session.error().text.starts_with("no connection to the server: ")) << session.error().text;
}

TEST(DurezudToPeer, SendsOwnCandidatesForTheOpenedSession) {
    FakeSignalingServer server(scripted({opened, [](const signaling::Candidates& offered) {
                                             FakeReply reply;
                                             reply.send(relay_info(offered.session, ""));
                                             return reply;
                                         }}));
    TestAppState pc(server.url());
    (void)connect(pc, "12345678");
    // Register, DurezudTo and Candidates in that order (a heartbeat may come between).
    std::vector<signaling::SignalingRequest> requests = server.requests();
    // Heartbeats depend on timing, so they are removed before the order is checked.
    std::erase_if(requests, [](const signaling::SignalingRequest& request) {
        return std::holds_alternative<signaling::Heartbeat>(request);
    });
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], signaling::SignalingRequest(signaling::DurezudTo{target_id}));
    const auto* offered = std::get_if<signaling::Candidates>(&requests[2]);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->session, session_number);
    // The Candidates request carries the opened session and at least one own address.
    EXPECT_FALSE(offered->addrs.empty());
}

// ---- the sign-in, against a host in the test ----

enum class HostBehaviour { SignIn, Refuse, Silent };

struct SignInCase {
    std::string name;
    // Typing "12345678" matches host_password, and any other number is wrong.
    std::string number;  // what the viewer types; the host's password is "12345678"
    HostBehaviour host = HostBehaviour::SignIn;
    std::string refusal;
    // The kind the failure must have; none: the sign-in must succeed.
    std::optional<FailureKind> kind;  // none: signed in
    std::string text;
};

constexpr std::string_view host_password = "12345678";

asio::awaitable<void> host_once(std::shared_ptr<transport::QuicEndpoint> endpoint, std::vector<std::uint8_t> der,
                                HostBehaviour behaviour, std::string refusal) {
    // Accepts one session within the limit; if none comes, the host just ends.
    auto session = co_await transport::accept_session(std::move(endpoint), brivel::test::ready_limit(5s));
    if (!session) co_return;
    switch (behaviour) {
        case HostBehaviour::SignIn: {
            // Checks the typed number against host_password. On success the host keeps the session
            // until the viewer closes it.
            auto signed_in = co_await transport::sign_in_as_host(**session, host_password, der);
            if (signed_in) {
                auto ended = co_await transport::wait_session_closed(**session);
                (void)ended;
            }
            break;
        }
        case HostBehaviour::Refuse:
            // Refuses with the case's text, whatever number was typed.
            co_await transport::refuse_sign_in(**session, refusal,
                                               {brivel::test::ready_limit(5s), brivel::test::ready_limit(5s)});
            break;
        case HostBehaviour::Silent: {
            // Never answers the sign-in, so only the viewer's sign_in limit can end the attempt.
            auto ended = co_await transport::wait_session_closed(**session);
            (void)ended;
            break;
        }
    }
}

void PrintTo(const SignInCase& c, std::ostream* os) {
    *os << c.name;
}

class SignInOutcomes : public testing::TestWithParam<SignInCase> {};

TEST_P(SignInOutcomes, MapToTheFailureTable) {
    const SignInCase& c = GetParam();
    // Port 0 lets the OS choose, and the address actually bound is read back as host_address.
    auto socket = transport::UdpSocketHandle::bind(loopback(0));
    ASSERT_TRUE(socket);
    auto made = transport::make_endpoint(signaling::test::test_io().get_executor(), std::move(*socket));
    ASSERT_TRUE(made) << made.error().display();
    const auto host_address = made->endpoint->local_address();

    FakeSignalingServer server(
        scripted({opened, [host_address](const signaling::Candidates& offered) {
                      FakeReply reply;
                      // The server gives the host's real address as the peer's only candidate. The
                      // relays are empty, so only the direct path can work.
                      reply.send(signaling::PeerCandidates{offered.session, 0, {host_address}, {}});
                      reply.send(relay_info(offered.session, ""));
                      return reply;
                  }}));
    TestAppState pc(server.url());
    // Only the silent host's case waits for the sign-in's limit.
    const PeerTimings timings =
        c.host == HostBehaviour::Silent ? timing_out(&PeerTimings::sign_in) : answered_timings();
    const SignalingApp app = signaling::test::quick_signaling_app();
    auto session = run([&]() -> asio::awaitable<std::expected<PeerSession, transfer::TransferFailure>> {
        // The host is spawned on the same executor before connecting, so it runs alongside the
        // connection attempt.
        asio::co_spawn(co_await asio::this_coro::executor,
                       host_once(made->endpoint, made->certificate_der, c.host, c.refusal), asio::detached);
        auto result = co_await durezud_to_peer(pc.state(), app, c.number, target_id, timings);
        // Closing the connection on success lets the signed-in host's wait for the close return.
        if (result) transport::close_connection_done(result->transport->connection());
        co_return result;
    }());
    if (!c.kind) {
        ASSERT_TRUE(session) << session.error().text;
        EXPECT_NE(session->endpoint, nullptr);
        return;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, *c.kind);
    EXPECT_EQ(session.error().text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignInOutcomes,
    testing::Values(SignInCase{"RightNumber", "12345678"},
                    SignInCase{"WrongNumber", "87654321", HostBehaviour::SignIn, "", FailureKind::Fail,
                               std::string(wrong_pin_text)},
                    SignInCase{"LockedOutIsRetried", "12345678", HostBehaviour::Refuse,
                               "too many failed attempts; try again in 10 minutes", FailureKind::Retry,
                               "too many failed attempts; try again in 10 minutes"},
                    SignInCase{"ReceiversOwnLockoutIsRetried", "12345678", HostBehaviour::Refuse,
                               security::SecurityError(security::SecurityError::LockedOut{299}).display(),
                               FailureKind::Retry, "too many failed attempts; locked out for 299s"},
                    SignInCase{"OtherRefusalKeepsItsText", "12345678", HostBehaviour::Refuse,
                               "wrong password for this PC", FailureKind::Fail, "wrong password for this PC"},
                    SignInCase{"SilentHost", "12345678", HostBehaviour::Silent, "", FailureKind::Retry,
                               "the other PC did not answer"}),
    [](const testing::TestParamInfo<SignInCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace brivel::app
