/*
 * Tests password sign-in between a viewer and a host by running both sides as coroutines over an
 * in-memory session and comparing each side's outcome as text. run_sides spawns the two sides on
 * one io_context and returns once both have ended. viewer_with and host_with wrap the real sign-in
 * calls, while scripted and the inline lambdas act as a peer that sends chosen messages and
 * records any answer. Crafted SPAKE2 messages are built with the real Spake2 class and then
 * altered, some by adding small-order points through libsodium. The tests check that each side
 * rejects such messages with the expected error and sends nothing back.
 */
#include "brivel/transport/sign_in.hpp"

#include <sodium.h>

#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brivel/security/spake2.hpp"
#include "brivel/transport/memory_stream.hpp"

namespace brivel::transport {
namespace {

namespace asio = boost::asio;
using Result = std::expected<void, TransportError>;
using Side = std::function<asio::awaitable<Result>(SessionTransport&)>;

// Default certificate for both the host's sign-in call and the certificate the viewer sees in TLS;
// a test makes the two differ by passing another one to run_sides.
const std::vector<std::uint8_t> host_certificate{0x30, 0x82, 0x01, 0x0a, 0x02, 0x01};

// Each side's result; an empty optional means that side's coroutine never stored one, which
// error_text shows as "<not run>".
struct Outcome {
    std::optional<Result> viewer;
    std::optional<Result> host;
};

// Runs both sides over one in-memory session until both have ended; the side that ends second finds the
// connection closed by the first only when it was still waiting.
Outcome run_sides(Side viewer, Side host,
                  std::optional<std::vector<std::uint8_t>> seen_certificate = host_certificate) {
    asio::io_context io;
    // The certificate given here is what the connecting (viewer) side sees from the receiving
    // side; nullopt and an empty vector lead to the two different setup errors tested below.
    auto session = make_memory_session({.receiving_certificate_der = std::move(seen_certificate)});
    // The connecting end goes to the viewer and the receiving end to the host.
    auto viewer_transport = std::move(session.connecting).into_transport();
    auto host_transport = std::move(session.receiving).into_transport();
    Outcome outcome;
    // Counts the sides still running; only the first side to finish is still above zero after its
    // decrement, so only that side waits and then closes.
    int running = 2;
    // When one side ends, the other gets a moment to read what was sent, then the connection closes so that
    // a side still waiting ends too.
    auto run = [&](Side side, SessionTransport& transport, std::optional<Result>& out) -> asio::awaitable<void> {
        out = co_await side(transport);
        if (--running > 0) {
            asio::steady_timer grace(io, std::chrono::milliseconds(200));
            co_await grace.async_wait(asio::use_awaitable);
            transport.connection().close(0, "done");
        }
    };
    // io.run below returns only when both coroutines and the grace timer have finished, so outcome
    // is complete on return; the lambda holds io, running and outcome by reference, so they must
    // live until then.
    asio::co_spawn(io, run(viewer, *viewer_transport, outcome.viewer), asio::detached);
    asio::co_spawn(io, run(host, *host_transport, outcome.host), asio::detached);
    io.run();
    return outcome;
}

// Captures the password by value so the returned Side stays usable after the argument is gone.
Side viewer_with(std::string password) {
    return [password](SessionTransport& t) { return sign_in_as_viewer(t, password); };
}
// The certificate here is the one the host signs in with; what the viewer sees is chosen
// separately in run_sides.
Side host_with(std::string password, std::vector<std::uint8_t> certificate = host_certificate) {
    return [password, certificate](SessionTransport& t) { return sign_in_as_host(t, password, certificate); };
}
// A peer that sends the given messages, then waits for one message, and reports what it got.
Side scripted(std::vector<SessionMessage> to_send, std::optional<SessionMessage>* received = nullptr) {
    // Stops at the first failed send and returns its error; otherwise it reports success whatever
    // it receives, so tests judge the other side's outcome and `received`.
    return [to_send, received](SessionTransport& t) -> asio::awaitable<Result> {
        for (const auto& message : to_send) {
            if (auto sent = co_await send_session_message(t, message); !sent) co_return std::unexpected(sent.error());
        }
        auto got = co_await recv_session_message(t);
        // Records a message only if one arrived; a closed connection leaves `received` empty,
        // which is how tests see that the other side sent nothing.
        if (received && got) *received = *got;
        co_return Result{};
    };
}

// Turns a result into comparable text, so a failed expectation prints the actual error string.
std::string error_text(const std::optional<Result>& result) {
    if (!result) return "<not run>";
    if (*result) return "<ok>";
    return result->error().display();
}

TEST(SignIn, SameNumberSucceedsOnBothSides) {
    auto outcome = run_sides(viewer_with("01234567"), host_with("01234567"));
    EXPECT_EQ(error_text(outcome.viewer), "<ok>");
    EXPECT_EQ(error_text(outcome.host), "<ok>");
}

TEST(SignIn, RefusalsAndMismatchesTable) {
    struct Case {
        std::string name;
        std::string viewer_password;
        std::string host_password;
        std::vector<std::uint8_t> host_certificate_presented;  // what the viewer sees in TLS
        std::string viewer_error;
        std::string host_error;
    };
    // A certificate other than host_certificate, presented by a party in between; both passwords
    // match, so the expected wrong-password errors show that the certificate the viewer sees
    // changes the outcome.
    std::vector<std::uint8_t> middle{0x30, 0x82, 0x02, 0x0b};
    // In the second case "01234567" and "1234567" must not match, so passwords are compared as
    // text, not as numbers.
    std::vector<Case> cases{
        {"different numbers", "12345678", "87654321", host_certificate, "authentication failed: wrong password",
         "authentication failed: wrong password"},
        {"leading zero is another number", "01234567", "1234567", host_certificate,
         "authentication failed: wrong password", "authentication failed: wrong password"},
        {"party in the middle with its own certificate", "12345678", "12345678", middle,
         "authentication failed: wrong password", "authentication failed: wrong password"},
    };
    // Each case runs a fresh session, and the case name is streamed into any failure to identify
    // the row.
    for (const auto& c : cases) {
        auto outcome =
            run_sides(viewer_with(c.viewer_password), host_with(c.host_password), c.host_certificate_presented);
        EXPECT_EQ(error_text(outcome.viewer), c.viewer_error) << c.name;
        EXPECT_EQ(error_text(outcome.host), c.host_error) << c.name;
    }
}

// Builds an honest side-A SPAKE2 message for "12345678" with the sign-in identities, so a test can
// alter one part while the rest stays valid.
std::vector<std::uint8_t> viewer_message() {
    auto spake = security::Spake2::start(
        security::Spake2Side::A, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("12345678"), 8),
        sign_in_identity_viewer, sign_in_identity_host);
    return {spake.message().begin(), spake.message().end()};
}

// Points of order 2 and 8 as 32-byte encodings.
constexpr std::array<std::uint8_t, 32> order_2_point{0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> order_8_point{0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                                     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                                     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
// Error expected from either side when an element is rejected for lying outside the prime-order
// group.
const std::string corrupt = "authentication failed: PAKE key exchange failed: corrupt message";

// Adds `point` to the element of a 33-byte SPAKE2 message.
void add_point(std::vector<std::uint8_t>& message, const std::array<std::uint8_t, 32>& point) {
    // crypto_core_ed25519_add returns 0 on success; ASSERT_EQ requires this helper to return void,
    // and a failure here ends only the helper, not the calling test.
    std::array<std::uint8_t, 32> element{};
    ASSERT_EQ(crypto_core_ed25519_add(element.data(), message.data() + 1, point.data()), 0);
    // Byte 0 holds the side marker, as the "bad side" case shows, and bytes 1 to 32 the element,
    // so only the element is replaced.
    std::copy(element.begin(), element.end(), message.begin() + 1);
}

TEST(SignIn, HostChecksTheViewersMessageAndSendsNothingBack) {
    auto start = viewer_message();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
        std::string host_error;
    };
    // Copies the honest message and applies one change, so each case differs from a valid message
    // in exactly one way.
    auto with = [&](auto change) {
        auto m = start;
        change(m);
        return m;
    };
    std::vector<Case> cases{
        {"bad side", with([](auto& m) { m[0] = 0x42; }), "authentication failed: PAKE key exchange failed: bad side"},
        {"32 bytes", with([](auto& m) { m.pop_back(); }),
         "authentication failed: PAKE key exchange failed: invalid length"},
        {"34 bytes", with([](auto& m) { m.push_back(1); }),
         "authentication failed: PAKE key exchange failed: invalid length"},
        // The offline-guessing probe: a reply (and its tag) to this would let the sender test every number.
        {"honest element plus the point of order 2", with([](auto& m) { add_point(m, order_2_point); }), corrupt},
        {"honest element plus a point of order 8", with([](auto& m) { add_point(m, order_8_point); }), corrupt},
        {"the point of order 2",
         with([](auto& m) { std::copy(order_2_point.begin(), order_2_point.end(), m.begin() + 1); }), corrupt},
    };
    for (const auto& c : cases) {
        std::optional<SessionMessage> answer;
        // The scripted viewer sends the altered PakeStart and then waits; an empty `answer` means
        // the host sent nothing at all, not even a refusal.
        auto outcome = run_sides(scripted({PakeStart{c.message}}, &answer), host_with("12345678"));
        EXPECT_EQ(error_text(outcome.host), c.host_error) << c.name;
        EXPECT_FALSE(answer.has_value()) << c.name;
    }
}

// A host whose reply carries its honest element plus a point of small order: the viewer refuses it and
// sends nothing, neither a confirmation nor a refusal.
TEST(SignIn, ViewerRefusesAReplyOutsideThePrimeOrderGroup) {
    // One run per small-order point, each added to an honest side-B element.
    for (const auto* point : {&order_2_point, &order_8_point}) {
        std::optional<SessionMessage> after_reply;
        auto host = [&](SessionTransport& t) -> asio::awaitable<Result> {
            (void)co_await recv_session_message(t);
            auto spake = security::Spake2::start(
                security::Spake2Side::B,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("12345678"), 8),
                sign_in_identity_viewer, sign_in_identity_host);
            std::vector<std::uint8_t> message(spake.message().begin(), spake.message().end());
            add_point(message, *point);
            // The reply carries the altered element and an empty second field.
            const SessionMessage reply = PakeReply{message, {}};
            (void)co_await send_session_message(t, reply);
            // The viewer must send nothing after rejecting the reply, so any message caught here
            // fails the test.
            if (auto got = co_await recv_session_message(t)) after_reply = *got;
            co_return Result{};
        };
        auto outcome = run_sides(viewer_with("12345678"), host);
        EXPECT_EQ(error_text(outcome.viewer), corrupt);
        EXPECT_FALSE(after_reply.has_value());
    }
}

TEST(SignIn, UnexpectedMessagesEndTheExchange) {
    std::optional<SessionMessage> answer;
    // Offer and CheckOnly are real message types but not PakeStart, so the host stops at the first
    // message and, as `answer` shows, sends nothing.
    auto outcome = run_sides(scripted({Offer{"pc", {}}}, &answer), host_with("12345678"));
    EXPECT_EQ(error_text(outcome.host), "authentication failed: unexpected first message");
    EXPECT_FALSE(answer.has_value());

    outcome = run_sides(scripted({CheckOnly{}}), host_with("12345678"));
    EXPECT_EQ(error_text(outcome.host), "authentication failed: unexpected first message");

    // The viewer meets CheckConfirmed where PakeReply belongs.
    auto answer_with = [](SessionMessage message) -> Side {
        // Reads the viewer's PakeStart, answers with the given message, then keeps waiting so that
        // the viewer ends first.
        return [message](SessionTransport& t) -> asio::awaitable<Result> {
            (void)co_await recv_session_message(t);
            (void)co_await send_session_message(t, message);
            (void)co_await recv_session_message(t);
            co_return Result{};
        };
    };
    outcome = run_sides(viewer_with("12345678"), answer_with(CheckConfirmed{}));
    EXPECT_EQ(error_text(outcome.viewer), "authentication failed: unexpected reply");

    // A SignInRefused where the reply belongs reaches the viewer as its own reason after the
    // common prefix.
    outcome = run_sides(viewer_with("12345678"), answer_with(SignInRefused{"sign-in is busy"}));
    EXPECT_EQ(error_text(outcome.viewer), "authentication failed: sign-in is busy");
}

TEST(SignIn, HostReadsARefusalOrOtherMessageInPlaceOfTheConfirmation) {
    // A viewer that answers PakeReply with something else.
    auto viewer_answering = [](SessionMessage message) -> Side {
        // Sends an honest PakeStart, reads the host's reply without checking it, then sends
        // `message` where the confirmation belongs.
        return [message](SessionTransport& t) -> asio::awaitable<Result> {
            auto spake = security::Spake2::start(
                security::Spake2Side::A,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("12345678"), 8),
                sign_in_identity_viewer, sign_in_identity_host);
            const SessionMessage start =
                PakeStart{std::vector<std::uint8_t>(spake.message().begin(), spake.message().end())};
            (void)co_await send_session_message(t, start);
            (void)co_await recv_session_message(t);
            (void)co_await send_session_message(t, message);
            co_return Result{};
        };
    };
    auto outcome = run_sides(viewer_answering(SignInRefused{"wrong password"}), host_with("12345678"));
    // The refusal's reason becomes the host's error text.
    EXPECT_EQ(error_text(outcome.host), "authentication failed: wrong password");
    outcome = run_sides(viewer_answering(CheckOnly{}), host_with("12345678"));
    EXPECT_EQ(error_text(outcome.host), "authentication failed: unexpected confirmation");
    outcome = run_sides(viewer_answering(PakeConfirm{}), host_with("12345678"));
    // An empty PakeConfirm counts as a wrong password, not as an unexpected message.
    EXPECT_EQ(error_text(outcome.host), "authentication failed: wrong password");
}

TEST(SignIn, ViewerNeedsThePeersCertificate) {
    // nullopt means no certificate was presented; the empty vector below means a chain with
    // nothing in it, and each has its own setup error.
    auto outcome = run_sides(viewer_with("12345678"), host_with("12345678"), std::nullopt);
    EXPECT_EQ(error_text(outcome.viewer), "endpoint setup failed: connection peer presented no certificate");
    outcome = run_sides(viewer_with("12345678"), host_with("12345678"), std::vector<std::uint8_t>{});
    EXPECT_EQ(error_text(outcome.viewer), "endpoint setup failed: peer certificate chain was empty");
}

TEST(SignIn, RefusalReachesTheViewerWithItsReason) {
    const std::string locked = "too many failed attempts; locked out for 299s";
    auto refuse = [&](SessionTransport& t) -> asio::awaitable<Result> {
        // The reason is expected to reach the viewer word for word after the common prefix.
        co_await refuse_sign_in(t, locked, {std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
        co_return Result{};
    };
    auto outcome = run_sides(viewer_with("12345678"), refuse);
    EXPECT_EQ(error_text(outcome.viewer), "authentication failed: " + locked);
}

TEST(SignIn, SilentViewerStillGetsTheRefusalAfterTheWait) {
    std::optional<SessionMessage> got;
    // This viewer never sends a PakeStart and only waits for one message, so the refusal has to
    // arrive without any input from the viewer.
    auto silent = [&](SessionTransport& t) -> asio::awaitable<Result> {
        auto message = co_await recv_session_message(t);
        if (message) got = *message;
        co_return Result{};
    };
    auto refuse = [](SessionTransport& t) -> asio::awaitable<Result> {
        co_await refuse_sign_in(t, "busy", {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
        co_return Result{};
    };
    run_sides(silent, refuse);
    ASSERT_TRUE(got.has_value());
    // std::get throws if the message is another type, which also fails the test.
    EXPECT_EQ(std::get<SignInRefused>(*got).reason, "busy");
}

}  // namespace
}  // namespace brivel::transport
