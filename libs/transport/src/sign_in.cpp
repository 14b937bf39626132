/*
 * Runs the password sign-in between viewer and host over a session transport, using SPAKE2 and two
 * confirmation tags. The viewer (side A) sends PakeStart. The host (side B) answers with
 * PakeReply: its SPAKE2 message plus a host tag over the confirmation key and the SHA-256 of its
 * own certificate. The viewer checks that tag against the certificate its connection shows, then
 * sends PakeConfirm with the viewer tag, which the host checks. refuse_sign_in turns a viewer away
 * without running the exchange.
 */
#include "brivel/transport/sign_in.hpp"

#include <sodium.h>

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/platform/sodium.hpp"
#include "brivel/security/confirm_tags.hpp"
#include "brivel/security/security_error.hpp"
#include "brivel/security/spake2.hpp"

namespace brivel::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::sha256;
using security::Spake2;
using security::Spake2Side;

constexpr std::string_view no_certificate_text = "connection peer presented no certificate";
constexpr std::string_view empty_chain_text = "peer certificate chain was empty";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both sides pass the identities in the same order, viewer then host, whichever side they play, as
// SPAKE2 needs for the keys to agree.
Spake2 start_spake(Spake2Side side, std::string_view password) {
    return Spake2::start(side, bytes_of(password), sign_in_identity_viewer, sign_in_identity_host);
}

TransportError auth_failed(std::string_view text) {
    return TransportError::AuthFailed{std::string(text)};
}

// The confirmation key k: SHA-256 of the SPAKE2 session key. A message that cannot be used gives the
// SecurityError::Pake text.
[[nodiscard]] std::expected<Digest32, TransportError> confirmation_key(const Spake2& spake,
                                                                       std::span<const std::uint8_t> other_message) {
    auto key = spake.finish(other_message);
    if (!key) {
        security::SecurityError error =
            security::SecurityError::Pake{std::string(security::spake2_error_text(key.error()))};
        return std::unexpected(auth_failed(error.display()));
    }
    auto k = sha256(*key);
    // The session key is wiped once hashed; only k outlives this call.
    sodium_memzero(key->data(), key->size());
    return k;
}

}  // namespace

asio::awaitable<std::expected<void, TransportError>> sign_in_as_viewer(SessionTransport& transport,
                                                                       std::string_view password) {
    auto spake = start_spake(Spake2Side::A, password);
    // Messages are named locals, made before the co_await (docs/coroutines.md).
    const SessionMessage start = PakeStart{std::vector<std::uint8_t>(spake.message().begin(), spake.message().end())};
    auto start_sent = co_await send_session_message(transport, start);
    if (!start_sent) co_return std::unexpected(start_sent.error());

    auto reply = co_await recv_session_message(transport);
    if (!reply) co_return std::unexpected(reply.error());
    // A SignInRefused reply ends the sign-in, with the host's reason as the AuthFailed text.
    if (auto* refused = std::get_if<SignInRefused>(&*reply)) co_return std::unexpected(auth_failed(refused->reason));
    auto* pake_reply = std::get_if<PakeReply>(&*reply);
    if (!pake_reply) co_return std::unexpected(auth_failed("unexpected reply"));

    auto k = confirmation_key(spake, pake_reply->message);
    if (!k) co_return std::unexpected(k.error());

    auto certificate = transport.connection().peer_certificate_der();
    if (!certificate) co_return std::unexpected(TransportError::Endpoint{std::string(no_certificate_text)});
    if (certificate->empty()) co_return std::unexpected(TransportError::Endpoint{std::string(empty_chain_text)});
    // d comes from the certificate this connection actually received. A host tag made over a
    // different certificate therefore fails the check below, even with the right password.
    auto d = sha256(*certificate);

    auto expected_host_tag = security::confirm_tag_host(std::span<const std::uint8_t, 32>(*k), d);
    if (!security::tags_equal(expected_host_tag, pake_reply->host_confirm)) {
        const SessionMessage refusal = SignInRefused{std::string(wrong_password_text)};
        (void)co_await send_session_message(transport, refusal);
        co_return std::unexpected(auth_failed(wrong_password_text));
    }

    auto viewer_tag = security::confirm_tag_viewer(std::span<const std::uint8_t, 32>(*k));
    // k is wiped as soon as the last tag that needs it is made.
    sodium_memzero(k->data(), k->size());
    const SessionMessage confirm = PakeConfirm{viewer_tag};
    auto confirm_sent = co_await send_session_message(transport, confirm);
    if (!confirm_sent) co_return std::unexpected(confirm_sent.error());
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> sign_in_as_host(
    SessionTransport& transport, std::string_view password, std::span<const std::uint8_t> own_certificate_der) {
    auto first = co_await recv_session_message(transport);
    if (!first) co_return std::unexpected(first.error());
    auto* start = std::get_if<PakeStart>(&*first);
    if (!start) co_return std::unexpected(auth_failed("unexpected first message"));

    auto spake = start_spake(Spake2Side::B, password);
    auto k = confirmation_key(spake, start->message);
    if (!k) co_return std::unexpected(k.error());
    // The host hashes the certificate it presents, the same one the viewer hashes on its side.
    auto d = sha256(own_certificate_der);
    auto host_tag = security::confirm_tag_host(std::span<const std::uint8_t, 32>(*k), d);
    auto expected_viewer_tag = security::confirm_tag_viewer(std::span<const std::uint8_t, 32>(*k));
    // Both tags are made before k is wiped, so the expected viewer tag is kept for the later
    // comparison.
    sodium_memzero(k->data(), k->size());

    const SessionMessage reply =
        PakeReply{std::vector<std::uint8_t>(spake.message().begin(), spake.message().end()), host_tag};
    auto reply_sent = co_await send_session_message(transport, reply);
    if (!reply_sent) co_return std::unexpected(reply_sent.error());

    auto answer = co_await recv_session_message(transport);
    if (!answer) co_return std::unexpected(answer.error());
    // A viewer tag that does not match reads as a wrong password.
    if (auto* confirm = std::get_if<PakeConfirm>(&*answer)) {
        if (!security::tags_equal(confirm->viewer_confirm, expected_viewer_tag)) {
            co_return std::unexpected(auth_failed(wrong_password_text));
        }
        co_return std::expected<void, TransportError>{};
    }
    // The viewer may answer with SignInRefused instead, as it does when the host tag fails its
    // check.
    if (auto* refused = std::get_if<SignInRefused>(&*answer)) co_return std::unexpected(auth_failed(refused->reason));
    co_return std::unexpected(auth_failed("unexpected confirmation"));
}

// The first wait, bounded by timings.first_message, lets the viewer's first message arrive and
// discards it, so the refusal goes out as the reply. The last wait, bounded by timings.close,
// gives the viewer time to close the connection. If the refusal cannot be sent, there is no second
// wait.
asio::awaitable<void> refuse_sign_in(SessionTransport& transport, std::string_view reason, RefusalTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    std::string reason_text(reason);  // the caller's text may not outlive the first wait
    {
        asio::steady_timer limit(executor, timings.first_message);
        (void)co_await (recv_session_message(transport) || limit.async_wait(asio::use_awaitable));
    }
    const SessionMessage refusal = SignInRefused{reason_text};
    auto sent = co_await send_session_message(transport, refusal);
    if (!sent) co_return;
    asio::steady_timer limit(executor, timings.close);
    (void)co_await (wait_session_closed(transport) || limit.async_wait(asio::use_awaitable));
}

}  // namespace brivel::transport
