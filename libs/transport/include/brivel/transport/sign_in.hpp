// The sign-in exchange that opens every peer session: SPAKE2 with the receiving PC's connection password,
// then key confirmation in both directions, the receiving PC's tag also covering a digest of its TLS
// certificate. The connecting PC is the viewer (side A), the receiving PC the host (side B).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/transport/session_transport.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transport {

inline constexpr std::string_view sign_in_identity_viewer = "brivel-connect-viewer";
inline constexpr std::string_view sign_in_identity_host = "brivel-connect-host";
inline constexpr std::string_view wrong_password_text = "wrong password";

// How long a refusal waits for the viewer's first message, and then for the close after refusing.
struct RefusalTimings {
    std::chrono::milliseconds first_message{5000};
    std::chrono::milliseconds close{3000};
};

// Signs in as the connecting PC with `password` (the number's text, byte for byte). `AuthFailed` for every
// refusal and failed check, `Endpoint` for a missing or unusable peer certificate, or the transport's error.
// The caller bounds the whole call in time.
boost::asio::awaitable<std::expected<void, TransportError>> sign_in_as_viewer(SessionTransport& transport,
                                                                              std::string_view password);

// Signs in as the receiving PC with this PC's connection password and the DER certificate its endpoint
// presents. Sends nothing when its own checks fail. The caller bounds the whole call in time.
boost::asio::awaitable<std::expected<void, TransportError>> sign_in_as_host(
    SessionTransport& transport, std::string_view password, std::span<const std::uint8_t> own_certificate_der);

// Turns an attempt away: waits a while for the viewer's first message, sends `SignInRefused` with `reason`,
// then waits a while for the close. Never fails towards its caller.
boost::asio::awaitable<void> refuse_sign_in(SessionTransport& transport, std::string_view reason,
                                            RefusalTimings timings = {});

}  // namespace brivel::transport
