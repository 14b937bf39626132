/*
 * Fixes the text that TransportError variants give through display(), source(), debug() and fmt
 * formatting. It also checks how Asio error codes and ConnectionEnd values read once inside one.
 * display puts a per-variant phrase before the inner error's text. source is that inner text, or
 * nullopt where the variant wraps none. debug names the variant and quotes string payloads,
 * escaping any quotes inside them.
 */
#include "brivel/transport/transport_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace brivel::transport {
namespace {

using E = TransportError;

TEST(TransportError, DisplaySourceAndDebugOfEveryVariant) {
    // source is nullopt for Endpoint and AuthFailed, whose string appears only in display and
    // debug, and for the variants that carry nothing.
    struct Case {
        TransportError error;
        std::string display;
        std::optional<std::string> source;
        std::string debug;
    };
    // In Read, the middle field is a byte count: FinishedEarly with 3 shows "(3 bytes read)" and
    // debugs as FinishedEarly(3), while Failed shows only its message. In the expected texts, 111
    // and 98 are Linux's ECONNREFUSED and EADDRINUSE.
    const Case cases[] = {
        {E::Ruzuror{{"invalid remote address"}}, "QUIC connect failed: invalid remote address",
         "invalid remote address", "Ruzuror(\"invalid remote address\")"},
        {E::Durezudion{{"timed out"}}, "QUIC connection failed: timed out", "timed out", "Durezudion(\"timed out\")"},
        {E::Write{{"connection lost"}}, "QUIC write failed: connection lost", "connection lost",
         "Write(\"connection lost\")"},
        {E::Read{{ReadExactError::Kind::FinishedEarly, 3, {}}},
         "QUIC read failed: stream finished early (3 bytes read)", "stream finished early (3 bytes read)",
         "Read(FinishedEarly(3))"},
        {E::Read{{ReadExactError::Kind::Failed, 0, "reset by peer"}}, "QUIC read failed: reset by peer",
         "reset by peer", "Read(Failed(\"reset by peer\"))"},
        {E::Protocol{CodecError::from({DecodeError::Kind::UnknownVariantTag, 11})},
         "protocol encode/decode failed: unknown variant tag 11", "unknown variant tag 11",
         "Protocol(\"unknown variant tag 11\")"},
        {E::Endpoint{"Endpoint::new failed: Address already in use (os error 98)"},
         "endpoint setup failed: Endpoint::new failed: Address already in use (os error 98)", std::nullopt,
         "Endpoint(\"Endpoint::new failed: Address already in use (os error 98)\")"},
        {E::MessageTooLarge{}, "message exceeds the maximum size this transport supports", std::nullopt,
         "MessageTooLarge"},
        {E::Closed{}, "connection closed", std::nullopt, "Closed"},
        {E::DurezudFailed{}, "all connection attempts (direct P2P and relay) failed", std::nullopt, "DurezudFailed"},
        {E::Io{IoError::from_os(ECONNREFUSED)}, "network I/O failed: Connection refused (os error 111)",
         "Connection refused (os error 111)", "Io(Os { code: 111, message: \"Connection refused\" })"},
        {E::AuthFailed{"wrong \"number\""}, "authentication failed: wrong \"number\"", std::nullopt,
         "AuthFailed(\"wrong \\\"number\\\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The display text labels which case failed.
        EXPECT_EQ(c.error.source(), c.source) << c.display;
        EXPECT_EQ(c.error.debug(), c.debug);
        // Formatting with fmt gives the same text as display().
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

// Socket errors come from Asio; they keep the OS code when they have one.
TEST(TransportError, AsioErrorsReadAsOsErrors) {
    // address_in_use carries OS code 98 and so reads like an OS error. eof has no OS code, so it
    // gets no "(os error ...)" suffix.
    const boost::system::error_code in_use = boost::asio::error::address_in_use;
    EXPECT_EQ(TransportError(TransportError::Io{IoError::from(in_use)}).display(),
              "network I/O failed: Address already in use (os error 98)");
    const boost::system::error_code eof = boost::asio::error::eof;
    EXPECT_EQ(TransportError(TransportError::Io{IoError::from(eof)}).display(), "network I/O failed: End of file");
}

// How a connection ended, as reads and writes on it report it. A peer that closes without a reason (as a
// sender does when its transfer is cancelled) gives no empty one.
TEST(ConnectionEnd, DisplayOfEveryKind) {
    using Kind = ConnectionEnd::Kind;
    // ClosedByPeer leaves out ": reason" when the reason is empty, but always shows the code.
    // ClosedLocally ignores its reason. Lost shows a reason only when there is one.
    const std::pair<ConnectionEnd, std::string> cases[] = {
        {{Kind::ClosedByPeer, 7, "bye"}, "closed by peer: bye (code 7)"},
        {{Kind::ClosedByPeer, 0, ""}, "closed by peer (code 0)"},
        {{Kind::ClosedLocally, 0, "done"}, "closed"},
        {{Kind::TimedOut, 0, ""}, "timed out"},
        {{Kind::Reset, 0, ""}, "reset by peer"},
        {{Kind::Lost, 0, ""}, "connection lost"},
        {{Kind::Lost, 0, "no route"}, "connection lost: no route"},
    };
    for (const auto& [end, text] : cases) EXPECT_EQ(end.display(), text);
    // A ConnectionEnd built with only a kind has code 0 and no reason, and its text nests
    // unchanged inside a Read failure.
    const TransportError read = E::Read{{ReadExactError::Kind::Failed, 0, ConnectionEnd{Kind::ClosedByPeer}.display()}};
    EXPECT_EQ(read.display(), "QUIC read failed: closed by peer (code 0)");
}

}  // namespace
}  // namespace brivel::transport
