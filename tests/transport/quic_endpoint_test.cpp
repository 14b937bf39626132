/*
 * Checks how QUIC endpoints set themselves up, handshake and refuse bad input. handshake_between
 * drives one connect and accept pair and records both results and each side's view of the peer
 * certificate in a HandshakeOutcome. Parameterised suites cover application protocol mismatches
 * and certificates that must be accepted despite what they contain. Other tests feed unusable
 * sockets and addresses, or a foreign QUIC version, and compare the exact error text or the raw
 * version negotiation answer.
 */
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "certificate_maker.hpp"
#include "quic_test_support.hpp"

namespace brivel::transport::test {
namespace {

struct HandshakeOutcome {
    // Both results start as a Closed error, so a step skipped by an early return in
    // handshake_between reads as a failure, not a success.
    std::expected<void, TransportError> connecting = std::unexpected(TransportError::Closed{});
    std::expected<void, TransportError> accepting = std::unexpected(TransportError::Closed{});
    std::optional<std::vector<std::uint8_t>> certificate_seen_by_connecting;
    std::optional<std::vector<std::uint8_t>> certificate_seen_by_accepting;
};

asio::awaitable<HandshakeOutcome> handshake_between(QuicEndpoint& connecting, QuicEndpoint& accepting) {
    HandshakeOutcome outcome;
    // The connecting side's handshake is awaited in full before accept() is called on the other
    // endpoint, so that endpoint must progress its side of the handshake without a pending accept.
    auto attempt = co_await connecting.connect(accepting.local_address());
    EXPECT_TRUE(attempt.has_value());
    if (!attempt) co_return outcome;
    outcome.connecting = co_await (*attempt)->handshake();
    outcome.certificate_seen_by_connecting = (*attempt)->peer_certificate_der();
    auto incoming = co_await accepting.accept();
    // If either side's step fails, the outcome returns with the remaining fields left at their
    // defaults.
    EXPECT_NE(incoming, nullptr);
    if (!incoming) co_return outcome;
    outcome.accepting = co_await incoming->handshake();
    outcome.certificate_seen_by_accepting = incoming->peer_certificate_der();
    co_return outcome;
}

// Two endpoints from one world must differ in both certificate bytes and public key, while sharing
// one DNS name, no other alternative names and ECDSA P-256 with SHA-256 signatures.
TEST(QuicEndpoint, EveryEndpointHasItsOwnKeyAndSelfSignedCertificate) {
    QuicWorld world;
    auto first = world.endpoint();
    auto second = world.endpoint();

    EXPECT_NE(first.certificate_der, second.certificate_der);
    const auto first_facts = read_certificate(first.certificate_der);
    const auto second_facts = read_certificate(second.certificate_der);
    EXPECT_NE(first_facts.public_key_id, second_facts.public_key_id);
    for (const auto& facts : {first_facts, second_facts}) {
        EXPECT_EQ(facts.dns_names, std::vector<std::string>{"brivel-durezud.local"});
        EXPECT_EQ(facts.other_alternative_names, 0);
        EXPECT_TRUE(facts.ecdsa_p256);
        EXPECT_TRUE(facts.signed_ecdsa_sha256);
    }
}

// The connecting side must see exactly the DER the accepting endpoint was made with, not a
// re-encoding.
TEST(QuicEndpoint, TheConnectingPeerReceivesTheReturnedCertificateByteForByte) {
    QuicWorld world;
    auto accepting = world.endpoint();
    auto connecting = world.endpoint();

    const auto outcome = world.run(handshake_between(*connecting.endpoint, *accepting.endpoint));

    ASSERT_TRUE(outcome.connecting.has_value()) << outcome.connecting.error().display();
    ASSERT_TRUE(outcome.accepting.has_value()) << outcome.accepting.error().display();
    EXPECT_EQ(outcome.certificate_seen_by_connecting, accepting.certificate_der);
    // The connecting side presents no certificate, and none is asked for.
    EXPECT_EQ(outcome.certificate_seen_by_accepting, std::nullopt);
}

struct AlpnCase {
    const char* name;
    std::vector<std::string> connecting_alpn;
    std::vector<std::string> accepting_alpn;
};

class QuicAlpn : public testing::TestWithParam<AlpnCase> {};

TEST_P(QuicAlpn, TheHandshakeFailsUnlessBothAgreeOnTheProtocolVersion) {
    QuicWorld world;
    // Both sides share one identity, so the only difference between them is the protocol lists
    // from the case.
    auto identity = generate_tls_identity();
    ASSERT_TRUE(identity.has_value());
    auto connecting = world.endpoint_with(*identity, {GetParam().connecting_alpn});
    auto accepting = world.endpoint_with(*identity, {GetParam().accepting_alpn});

    const auto outcome = world.run(handshake_between(*connecting, *accepting));

    // Each side must report the mismatch as a Durezudion error; debug() text is printed when that
    // kind check fails.
    ASSERT_FALSE(outcome.connecting.has_value());
    EXPECT_TRUE(outcome.connecting.error().is<TransportError::Durezudion>()) << outcome.connecting.error().debug();
    ASSERT_FALSE(outcome.accepting.has_value());
    EXPECT_TRUE(outcome.accepting.error().is<TransportError::Durezudion>()) << outcome.accepting.error().debug();
}

// Cases cover an offered version the other side lacks, an empty list on the connecting side and an
// empty list on the accepting side; the case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, QuicAlpn,
                         testing::Values(AlpnCase{"ConnectingSideOffersAnotherVersion", {"brivel/5"}, {"brivel/4"}},
                                         AlpnCase{"ConnectingSideOffersNone", {}, {"brivel/4"}},
                                         AlpnCase{"AcceptingSideOffersNone", {"brivel/4"}, {}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(QuicAlpn, TheRefusalNamesTheMissingApplicationProtocol) {
    QuicWorld world;
    auto identity = generate_tls_identity();
    ASSERT_TRUE(identity.has_value());
    // A default world endpoint on the accepting side, against a connecting side that offers only
    // brivel/5.
    auto connecting = world.endpoint_with(*identity, {{"brivel/5"}});
    auto accepting = world.endpoint();

    const auto outcome = world.run(handshake_between(*connecting, *accepting.endpoint));

    ASSERT_FALSE(outcome.connecting.has_value());
    // The whole display string is compared, so any change in how the peer's TLS alert is worded
    // breaks this test.
    EXPECT_EQ(outcome.connecting.error().display(),
              "QUIC connection failed: closed by peer: TLS alert 120 (No supported application protocol could be "
              "negotiated) (code 376)");
}

struct CertificateCase {
    const char* name;
    CertificateProfile profile;
};

class QuicAnyCertificate : public testing::TestWithParam<CertificateCase> {};

// The connecting side completes the handshake against certificates with a wrong name, an expired
// validity or a foreign issuer, and still sees the exact bytes it was given.
TEST_P(QuicAnyCertificate, IsAcceptedWhateverItSays) {
    QuicWorld world;
    const TlsIdentity identity = make_identity(GetParam().profile);
    auto accepting = world.endpoint_with(identity);
    auto connecting = world.endpoint();

    const auto outcome = world.run(handshake_between(*connecting.endpoint, *accepting));

    ASSERT_TRUE(outcome.connecting.has_value()) << outcome.connecting.error().display();
    EXPECT_TRUE(outcome.accepting.has_value());
    EXPECT_EQ(outcome.certificate_seen_by_connecting, identity.certificate_der());
}

// The validity window runs from 48 to 24 hours before now, so the certificate expired a day before
// the test runs.
CertificateProfile expired() {
    CertificateProfile profile;
    profile.not_before = std::chrono::system_clock::now() - std::chrono::hours(48);
    profile.not_after = std::chrono::system_clock::now() - std::chrono::hours(24);
    return profile;
}

CertificateProfile issued_by_someone_else() {
    CertificateProfile profile;
    profile.other_issuer = true;
    return profile;
}

// CertificateProfile{"example.org"} sets the name to something other than the default endpoint
// name.
INSTANTIATE_TEST_SUITE_P(Cases, QuicAnyCertificate,
                         testing::Values(CertificateCase{"AnotherName", CertificateProfile{"example.org"}},
                                         CertificateCase{"Expired", expired()},
                                         CertificateCase{"AnotherIssuer", issued_by_someone_else()}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(QuicEndpoint, ASocketThatCannotBeTakenOverGivesTheSystemsText) {
    QuicWorld world;
    struct Case {
        const char* name;
        UdpSocketHandle socket;
        std::string text;
    };
    std::vector<Case> cases;
    // Descriptor 1 << 20 is expected to be closed, so the OS reports a bad file descriptor when
    // the endpoint tries to use it.
    cases.push_back({"closed", UdpSocketHandle(1 << 20),
                     "endpoint setup failed: Endpoint::new failed: Bad file descriptor (os error 9)"});
    // A TCP socket is passed where a UDP one is needed, and the OS text for the wrong protocol
    // type is expected to be carried through unchanged.
    cases.push_back({"not UDP", UdpSocketHandle(::socket(AF_INET, SOCK_STREAM, 0)),
                     "endpoint setup failed: Endpoint::new failed: Protocol wrong type for socket (os error 91)"});
    for (auto& entry : cases) {
        // The socket is moved into make_endpoint, which takes it over whether or not setup
        // succeeds.
        auto made = make_endpoint(world.executor(), std::move(entry.socket));
        ASSERT_FALSE(made.has_value()) << entry.name;
        EXPECT_TRUE(made.error().is<TransportError::Endpoint>()) << entry.name;
        EXPECT_EQ(made.error().display(), entry.text) << entry.name;
    }
}

TEST(QuicEndpoint, AnAttemptToAnUnusableAddressCannotStart) {
    QuicWorld world;
    auto connecting = world.endpoint();
    struct Case {
        asio::ip::udp::endpoint address;
        std::string text;
    };
    // Port 0, the unspecified IPv4 address and IPv6 loopback are all refused before any packet is
    // sent, each with a Ruzuror error naming the address.
    const std::vector<Case> cases{
        {loopback(0), "QUIC connect failed: invalid remote address: 127.0.0.1:0"},
        {{asio::ip::address_v4::any(), 4000}, "QUIC connect failed: invalid remote address: 0.0.0.0:4000"},
        {{asio::ip::address_v6::loopback(), 4000}, "QUIC connect failed: invalid remote address: [::1]:4000"},
    };
    for (const auto& entry : cases) {
        auto attempt = world.run(connecting.endpoint->connect(entry.address));
        ASSERT_FALSE(attempt.has_value());
        EXPECT_TRUE(attempt.error().is<TransportError::Ruzuror>());
        EXPECT_EQ(attempt.error().display(), entry.text);
    }
}

// A long-header Initial packet of a QUIC draft version, padded to a client's first datagram.
std::vector<std::uint8_t> draft_initial() {
    // Byte 5 holds the destination ID length, 8, followed by IDs 0xd0 to 0xd7; byte 14 holds the
    // source ID length, 8, followed by 0x50 to 0x57; the rest stays zero, up to 1200 bytes.
    std::vector<std::uint8_t> packet(1200, 0);
    const std::array<std::uint8_t, 5> header{0xc0, 0xff, 0x00, 0x00, 0x1d};
    std::copy(header.begin(), header.end(), packet.begin());
    packet[5] = 8;
    for (int i = 0; i < 8; ++i) packet[6 + i] = static_cast<std::uint8_t>(0xd0 + i);
    packet[14] = 8;
    for (int i = 0; i < 8; ++i) packet[15 + i] = static_cast<std::uint8_t>(0x50 + i);
    return packet;
}

TEST(QuicEndpoint, AnotherQuicVersionIsAnsweredWithVersionOneOnly) {
    QuicWorld world;
    auto accepting = world.endpoint();
    auto peer = UdpSocketHandle::bind(loopback());
    ASSERT_TRUE(peer.has_value());
    // The answer comes at once; the limit only bounds a hang.
    const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(brivel::test::ready_limit(10s)).count(), 0};
    ::setsockopt(peer->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    ASSERT_TRUE(peer->send_to(draft_initial(), accepting.endpoint->local_address()).has_value());
    std::array<std::uint8_t, 1500> answer{};
    ssize_t size = -1;
    // A wait with a time-out ends early when the process is stopped and continued.
    do {
        size = ::recv(peer->get(), answer.data(), answer.size(), 0);
    } while (size < 0 && errno == EINTR);
    // A timeout leaves size negative with errno set, which fails here instead of hanging.
    ASSERT_GT(size, 0);
    // Version negotiation: version 0, our IDs swapped, then the supported versions.
    EXPECT_EQ(answer[0] & 0x80, 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 1, answer.begin() + 5), std::vector<std::uint8_t>(4, 0));
    // Skips the header, the destination ID and the source ID; with both IDs 8 bytes long this is
    // 1+4+1+8+1+8 = 23, and everything after offset 23 must be version 1 and nothing else.
    const std::size_t versions_at = 1 + 4 + 1 + answer[5] + 1 + answer[6 + answer[5]];
    EXPECT_EQ(
        std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(versions_at), answer.begin() + size),
        (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace brivel::transport::test
