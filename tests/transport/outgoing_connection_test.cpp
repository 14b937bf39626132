/*
 * Tests durezud_outgoing, which first races direct QUIC handshakes towards the other PC's
 * candidates and then tries the relay list, returning a session or a TransportError. Each test
 * owns in-process UDP and TCP relays on one IoThread and a receiving and a sending QUIC endpoint
 * on another; receiver_joins puts the receiver behind a relay with the same token the sender uses,
 * so the relay can pair them. expect_session accepts on the receiver and exchanges CheckOnly and
 * CheckConfirmed to prove the returned session carries data both ways. The tests then read the
 * captured log records to check which path won, the fallback notice, the relay warnings and the
 * explanation of a failed direct race.
 */
#include "brivel/transport/outgoing_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "accept_one.hpp"
#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/relay_server/udp_relay.hpp"
#include "brivel/transport/tls_identity.hpp"
#include "brivel/transport/udp_socket.hpp"
#include "relay_test_support.hpp"

namespace brivel::transport {
namespace {

using brivel::test::accept_one;

using namespace relay_test;
using namespace asio::experimental::awaitable_operators;

// The receiver's join and the sender's RelayInformation must carry this same token for a relay to
// pair them.
constexpr RelayToken relay_token = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
// A direct limit the tests never reach: a call that waited for it would not finish.
constexpr auto forever = std::chrono::milliseconds(std::chrono::hours(1));
// A direct limit for a race in which a candidate answers: it only bounds a hang.
const auto answered = brivel::test::ready_limit(10s);

using Outcome = std::expected<std::shared_ptr<SessionTransport>, TransportError>;

// Each call binds a fresh loopback port with a new TLS identity; options let a test build an
// endpoint with a different ALPN list, which makes handshakes with the sender fail.
std::shared_ptr<QuicEndpoint> loopback_endpoint(const asio::any_io_executor& executor,
                                                const QuicEndpointOptions& options = {}) {
    auto socket = UdpSocketHandle::bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto identity = generate_tls_identity();
    auto endpoint = QuicEndpoint::create(executor, std::move(*socket), *identity, options);
    return std::move(*endpoint);
}

std::string loopback_text(const udp::endpoint& address) {
    return "127.0.0.1:" + std::to_string(address.port());
}

// UDP bridges that end soon after a test, so that nothing outlives it for long, yet outlast the silences of a
// session on a stalled machine; the relay limits only bound a hang, for relays that answer.
OutgoingTimings quick_timings() {
    // Each limit is scaled by ready_limit; the 100 ms keep-alive is far below the three-second
    // inactivity limit, so a working bridge is never closed by it.
    OutgoingTimings timings;
    timings.udp_relay_limit = brivel::test::ready_limit(10s);
    timings.tcp_relay_limit = brivel::test::ready_limit(15s);
    timings.relay.udp_handshake_limit = brivel::test::ready_limit(10s);
    timings.relay.udp_keep_alive_interval = 100ms;
    timings.relay.udp_inactivity_limit = brivel::test::ready_limit(3s);
    return timings;
}

class OutgoingConnection : public testing::Test {
protected:
    // Relays run on their own IoThread, apart from the endpoints, and bind to port 0, so each
    // fixture gets fresh ports that the entry strings read back.
    OutgoingConnection() {
        auto loopback = asio::ip::address_v4::loopback();
        udp_relay = *relay_server::UdpRelay::bind(relays.io.get_executor(), udp::endpoint(loopback, 0));
        tcp_relay = *relay_server::TcpRelay::bind(relays.io.get_executor(), tcp::endpoint(loopback, 0));
        udp_relay->start();
        tcp_relay->start();
        receiver = loopback_endpoint(io.io.get_executor());
        sender = loopback_endpoint(io.io.get_executor());
    }
    ~OutgoingConnection() override {
        udp_relay->stop();
        tcp_relay->stop();
    }

    std::string udp_relay_entry() const {
        return "udp://127.0.0.1:" + std::to_string(udp_relay->local_address().port());
    }
    std::string tcp_relay_entry() const {
        return "tcp://127.0.0.1:" + std::to_string(tcp_relay->local_address().port());
    }

    // The receiving PC joins a relay as its receive task does, naming its endpoint as the local peer.
    void receiver_joins(std::string entry) {
        // Uses only the first parsed relay; at throws when the text parses to no relay at all.
        auto relay = parse_relay_list(entry).at(0);
        // Waits on the test thread until the receiver's bridge is set up, so the relay already
        // holds its side when the sender connects.
        auto bridge = io.spawn(join_relay(relay, relay_token, receiver->local_address(), quick_timings().relay)).get();
        ASSERT_TRUE(bridge.has_value()) << bridge.error().display();
    }

    // Without a relay list no RelayInformation is passed, so only the direct race can produce a
    // session; the result arrives through a future, so a test can accept on the receiver while the
    // call is still running.
    std::future<Outcome> connect(std::vector<udp::endpoint> candidates, std::optional<std::string> relay_list,
                                 std::chrono::milliseconds direct_limit = forever,
                                 OutgoingTimings timings = quick_timings()) {
        std::optional<RelayInformation> information;
        if (relay_list) information = RelayInformation{*relay_list, relay_token};
        return io.spawn(durezud_outgoing(sender, std::move(candidates), information, direct_limit, timings));
    }

    // Both sides of a working session talk once; gives the session of the connecting side.
    std::shared_ptr<SessionTransport> expect_session(std::future<Outcome> outcome) {
        // The accept is spawned before waiting on the outcome, so the receiver is listening while
        // the handshake completes.
        auto accepted = io.spawn(accept_one(receiver));
        auto connected = outcome.get();
        EXPECT_TRUE(connected.has_value()) << connected.error().display();
        if (!connected) return nullptr;
        auto session = *connected;
        EXPECT_TRUE(io.spawn(send_session_message(*session, CheckOnly{})).get().has_value());
        auto other = accepted.get();
        EXPECT_TRUE(other);
        if (!other) return nullptr;
        auto asked = io.spawn(recv_session_message(*other)).get();
        EXPECT_TRUE(asked.has_value() && std::holds_alternative<CheckOnly>(*asked));
        EXPECT_TRUE(io.spawn(send_session_message(*other, CheckConfirmed{})).get().has_value());
        auto answer = io.spawn(recv_session_message(*session)).get();
        EXPECT_TRUE(answer.has_value() && std::holds_alternative<CheckConfirmed>(*answer));
        return session;
    }

    // Joins each relay failure's relay and error fields with a space, so one string shows both; a
    // missing field becomes empty text.
    std::vector<std::string> relay_warnings() const {
        std::vector<std::string> found;
        for (const auto& record : captured.with_message("relay path failed")) {
            found.push_back(CapturedLog::field(record, "relay").value_or("") + " " +
                            CapturedLog::field(record, "error").value_or(""));
        }
        return found;
    }

    // Members are destroyed in reverse order, so the endpoints, the relays and both IoThreads go
    // before the log capture, and records written while they shut down are still captured.
    CapturedLog captured;
    IoThread relays;
    // QUIC endpoints close once their handles and connections are gone, bridges after a short silence.
    IoThread io{IoThread::End::WindDown};
    std::shared_ptr<relay_server::UdpRelay> udp_relay;
    std::shared_ptr<relay_server::TcpRelay> tcp_relay;
    std::shared_ptr<QuicEndpoint> receiver;
    std::shared_ptr<QuicEndpoint> sender;
};

// The silent first candidate never answers, so only the receiver can complete a handshake; the
// answered limit only bounds a hang, and the single success record must name the receiver's
// address.
TEST_F(OutgoingConnection, SecondCandidateWinsWhenTheFirstIsUnreachable) {
    UdpPeer unreachable;  // takes the packets and never answers
    auto session =
        expect_session(connect({unreachable.address(), receiver->local_address()}, udp_relay_entry(), answered));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->connection().remote_address(), receiver->local_address());
    auto connected = captured.with_message("connected directly (P2P)");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].target, "transport::durezud");
    EXPECT_EQ(CapturedLog::field(connected[0], "addr"), loopback_text(receiver->local_address()));
    EXPECT_TRUE(captured.with_message("direct P2P failed, falling back to relay").empty());
}

// The connecting PC's endpoint only opens connections: handshakes that others start towards it get no
// connection there, however many come.
TEST_F(OutgoingConnection, TheConnectingEndpointHoldsNothingForIncomingHandshakes) {
    auto session = expect_session(connect({receiver->local_address()}, std::nullopt));
    ASSERT_TRUE(session);
    // The stranger sends forty handshakes towards the sender and keeps each connection alive, then
    // pauses a second so the sender has handled them all before it is checked.
    auto stranger = loopback_endpoint(io.io.get_executor());
    io.spawn([&]() -> asio::awaitable<void> {
          std::vector<std::shared_ptr<QuicConnection>> attempts;
          for (int i = 0; i < 40; ++i) {
              auto attempt = co_await stranger->connect(sender->local_address());
              if (attempt) attempts.push_back(*attempt);
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
          co_await pause.async_wait(asio::use_awaitable);
      }())
        .get();
    // At most the session itself (which the receiving side may have closed by now).
    EXPECT_LE(sender->connections_held(), 1u);
}

TEST_F(OutgoingConnection, CandidatesThatCannotStartAreSkipped) {
    // Port 0 and an IPv6 address on an IPv4 loopback socket cannot be dialled, so the race must go
    // on to the receiver.
    udp::endpoint zero_port(asio::ip::address_v4::loopback(), 0);
    udp::endpoint other_family(asio::ip::address_v6::loopback(), 4000);
    auto session =
        expect_session(connect({zero_port, other_family, receiver->local_address()}, std::nullopt, answered));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->connection().remote_address(), receiver->local_address());
}

TEST_F(OutgoingConnection, NoCandidatesGoesToTheRelaysAtOnce) {
    // With no candidates the call falls back at once; the session's remote address is the relay's
    // loopback port rather than the receiver's, and the fallback record is logged at Info with the
    // relay list.
    receiver_joins(udp_relay_entry());
    auto session = expect_session(connect({}, udp_relay_entry()));
    ASSERT_TRUE(session);
    auto remote = session->connection().remote_address();
    EXPECT_EQ(remote.address(), asio::ip::address_v4::loopback());
    EXPECT_NE(remote, receiver->local_address());
    auto fallback = captured.with_message("direct P2P failed, falling back to relay");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].level, log::Level::Info);
    EXPECT_EQ(CapturedLog::field(fallback[0], "relay_addr"), udp_relay_entry());
    EXPECT_TRUE(relay_warnings().empty());
}

TEST_F(OutgoingConnection, CandidatesThatRefuseTheHandshakeEndTheRaceEarly) {
    // An endpoint offering a different ALPN refuses the sender's handshake, which ends the direct
    // race long before its default one-hour limit; refusing keeps an accept running so the
    // handshake is answered.
    QuicEndpointOptions foreign;
    foreign.alpn = {"brivel/3"};
    auto old_version = loopback_endpoint(io.io.get_executor(), foreign);
    auto refusing = io.spawn(accept_one(old_version));
    receiver_joins(tcp_relay_entry());
    auto session = expect_session(connect({old_version->local_address()}, tcp_relay_entry()));
    ASSERT_TRUE(session);
    EXPECT_EQ(captured.with_message("direct P2P failed, falling back to relay").size(), 1u);
    old_version->stop_accepting();
}

// The TCP entry comes first in the list, yet the silent UDP relay is asked first and fails after
// its 200 ms handshake limit before the TCP relay carries the session.
TEST_F(OutgoingConnection, UdpEntryIsTriedBeforeAnEarlierTcpEntry) {
    UdpPeer silent_udp_relay;
    auto silent_entry = "udp://" + loopback_text(silent_udp_relay.address());
    receiver_joins(tcp_relay_entry());
    auto timings = quick_timings();
    timings.relay.udp_handshake_limit = 200ms;
    auto session = expect_session(connect({}, tcp_relay_entry() + "," + silent_entry, forever, timings));
    ASSERT_TRUE(session);
    EXPECT_EQ(relay_warnings(),
              std::vector<std::string>{"Udp(\"" + loopback_text(silent_udp_relay.address()) +
                                       "\") endpoint setup failed: UDP relay " +
                                       loopback_text(silent_udp_relay.address()) + " did not answer"});
    // A zero wait is enough because the UDP relay's datagram arrived before the TCP path was
    // tried.
    EXPECT_TRUE(silent_udp_relay.receive(0ms));  // it was asked
}

TEST_F(OutgoingConnection, EveryRelayFailingGivesTheLastError) {
    UdpPeer silent_udp_relay;
    std::string closed_tcp;
    {
        // The double closes when this scope ends, so its port then refuses connections.
        TcpRelayDouble gone;
        closed_tcp = gone.text();
    }
    auto timings = quick_timings();
    timings.relay.udp_handshake_limit = 200ms;
    auto outcome =
        connect({}, "tcp://" + closed_tcp + ", udp://" + loopback_text(silent_udp_relay.address()), forever, timings)
            .get();
    ASSERT_FALSE(outcome.has_value());
    // The TCP relay is tried last because UDP entries go first, so its refusal is the error the
    // call returns, and the warnings come in UDP then TCP order.
    auto tcp_error = "endpoint setup failed: connecting to relay " + closed_tcp + ": Connection refused (os error 111)";
    EXPECT_EQ(outcome.error().display(), tcp_error);
    auto warnings = relay_warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Udp("));
    EXPECT_EQ(warnings[1], "Tcp(\"" + closed_tcp + "\") " + tcp_error);
}

TEST_F(OutgoingConnection, RelayThatNeverCarriesTheHandshakeCostsItsLimit) {
    // The relay accepts the join, but no partner ever joins, so nothing comes back.
    auto timings = quick_timings();
    // No other PC ever joins, so the sender's handshake through the relay gets no answer and only
    // this 300 ms limit ends the attempt.
    timings.udp_relay_limit = 300ms;
    auto outcome = connect({}, udp_relay_entry(), forever, timings).get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), TransportError(TransportError::DurezudFailed{}));
    auto warnings = relay_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with(" all connection attempts (direct P2P and relay) failed")) << warnings[0];
}

TEST_F(OutgoingConnection, EmptyRelayListFailsWithoutAWarning) {
    // The list holds only a space and a comma, so it gives no relays: the fallback notice is still
    // logged, but no relay warning is, and the general failure is returned.
    auto outcome = connect({}, " , ").get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "all connection attempts (direct P2P and relay) failed");
    EXPECT_EQ(captured.with_message("direct P2P failed, falling back to relay").size(), 1u);
    EXPECT_TRUE(relay_warnings().empty());
}

TEST_F(OutgoingConnection, NoRelayInformationFailsAfterTheDirectRace) {
    UdpPeer unreachable;
    // Without relay information the call fails once the 200 ms direct limit passes, and it never
    // logs the fallback notice.
    auto outcome = connect({unreachable.address()}, std::nullopt, 200ms).get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), TransportError(TransportError::DurezudFailed{}));
    EXPECT_TRUE(captured.with_message("direct P2P failed, falling back to relay").empty());
}

// A list of candidates far longer than any honest PC offers: only the first few get a handshake, and the
// failed race says in one line what each attempt got and how many were left out.
TEST_F(OutgoingConnection, AFloodOfCandidatesGetsAtMostTheCappedNumberOfAttempts) {
    std::vector<std::unique_ptr<UdpPeer>> silent;
    // The IPv6 candidate cannot start and is not counted against max_direct_attempts, so the eight
    // silent peers after it are still the ones asked.
    std::vector<udp::endpoint> candidates{udp::endpoint(asio::ip::address_v6::loopback(), 4000)};  // cannot start
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<UdpPeer>());
        candidates.push_back(silent.back()->address());
    }
    auto outcome = connect(candidates, std::nullopt, 300ms).get();
    ASSERT_FALSE(outcome.has_value());

    std::size_t asked = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        // Peers within the cap may wait up to the hang bound for their handshake; those past it
        // are checked at once, as nothing should ever reach them.
        const bool got_handshake =
            silent[i]->receive(i < max_direct_attempts ? brivel::test::ready_limit(10s) : 0ms).has_value();
        EXPECT_EQ(got_handshake, i < max_direct_attempts) << "candidate " << i;
        asked += got_handshake ? 1 : 0;
    }
    EXPECT_EQ(asked, 8u);

    auto explained = captured.with_message("no direct attempt succeeded");
    ASSERT_EQ(explained.size(), 1u);
    EXPECT_EQ(explained[0].level, log::Level::Debug);
    EXPECT_EQ(explained[0].target, "transport::durezud");
    const auto attempts = CapturedLog::field(explained[0], "attempts").value_or("");
    EXPECT_TRUE(attempts.starts_with("[::1]:4000: not started: ")) << attempts;
    EXPECT_NE(attempts.find(loopback_text(silent[0]->address()) + ": no answer within 300 ms"), std::string::npos)
        << attempts;
    EXPECT_NE(attempts.find(loopback_text(silent[7]->address()) + ": no answer within 300 ms"), std::string::npos)
        << attempts;
    EXPECT_EQ(attempts.find(loopback_text(silent[8]->address())), std::string::npos) << attempts;
    // Twenty silent peers minus the eight that were tried gives the "12 more not tried" at the
    // end.
    EXPECT_TRUE(attempts.ends_with("; 12 more not tried")) << attempts;
}

// The explanation of a failed race carries what the other side answered.
TEST_F(OutgoingConnection, AFailedRaceSaysWhatTheRefusingCandidateAnswered) {
    QuicEndpointOptions foreign;
    foreign.alpn = {"brivel/3"};
    auto old_version = loopback_endpoint(io.io.get_executor(), foreign);
    auto refusing = io.spawn(accept_one(old_version));
    auto outcome = connect({old_version->local_address()}, std::nullopt, answered).get();
    ASSERT_FALSE(outcome.has_value());
    auto explained = captured.with_message("no direct attempt succeeded");
    ASSERT_EQ(explained.size(), 1u);
    const auto attempts = CapturedLog::field(explained[0], "attempts").value_or("");
    EXPECT_TRUE(attempts.starts_with(loopback_text(old_version->local_address()) + ": handshake failed: ")) << attempts;
    old_version->stop_accepting();
}

// True when the caller's limit ended the call.
asio::awaitable<bool> connect_within(std::shared_ptr<QuicEndpoint> sender, RelayInformation relays,
                                     std::chrono::milliseconds caller_limit) {
    // The || operator runs the call against the timer, and whichever finishes first cancels the
    // other; the result is a variant whose index 1 means the timer won.
    asio::steady_timer limit(co_await asio::this_coro::executor, caller_limit);
    auto result = co_await (durezud_outgoing(std::move(sender), {}, std::move(relays), forever, quick_timings()) ||
                            limit.async_wait(asio::use_awaitable));
    co_return result.index() == 1;
}

// No receiver joins, so the two copies of the same TCP entry never pair; the empty warning list
// shows that the 300 ms limit cancelled the call before any relay attempt reported failure.
TEST_F(OutgoingConnection, CallerLimitEndsTheCallDuringARelayAttempt) {
    // Two TCP relays that take the token and never pair: only the caller's own limit ends the call.
    auto entry = tcp_relay_entry();
    EXPECT_TRUE(io.spawn(connect_within(sender, RelayInformation{entry + "," + entry, relay_token}, 300ms)).get());
    EXPECT_TRUE(relay_warnings().empty());
}

}  // namespace
}  // namespace brivel::transport
