// With --token-key-file the signaling server makes relay tokens that the relays holding the same key accept,
// valid for the token lifetime from the session's set-up.
#include <fstream>

#include <gtest/gtest.h>

#include "brivel/server_shared/relay_token.hpp"
#include "brivel/signaling_server/server_command_line.hpp"
#include "scratch_folder.hpp"
#include "signaling_test_support.hpp"

namespace brivel::signaling::test {
namespace {

using server_shared::RelayTokenCheck;

// The key written to the good file and used by the server and every token check, so the parsed key
// can be compared byte for byte with the one from_hex builds.
const std::string key_hex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

// Takes string_views so each case can pass a braced list; the views point into strings or literals
// that outlive the parse.
[[nodiscard]] std::expected<signaling_server::ServerCommandLine, std::string> parse(
    std::vector<std::string_view> arguments) {
    return signaling_server::parse_server_command_line(arguments);
}

TEST(SignalingRelayTokenKey, IsReadFromTheFileTheCommandLineNames) {
    brivel::test::ScratchFolder scratch;
    const auto good = (scratch / "good").string();
    const auto bad = (scratch / "bad").string();
    const auto missing = (scratch / "missing").string();
    // The good file ends with a line end, so the reader must accept a key followed by a newline.
    std::ofstream(good) << key_hex << "\n";
    std::ofstream(bad) << "not a key\n";

    auto parsed = parse({"--token-key-file", good});
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->options.relay_token_key);
    const auto key = *server_shared::RelayTokenKey::from_hex(key_hex);
    EXPECT_EQ(parsed->options.relay_token_key->bytes(), key.bytes());
    // Without --token-key-file the parsed options hold no relay token key.
    EXPECT_FALSE(parse({})->options.relay_token_key);

    struct Case {
        std::string file;
        std::string error;
    };
    // Each bad file must make the parse fail with exactly this message; the missing file's text
    // ends with the system's own error wording.
    for (const auto& [file, error] : {
             Case{bad, "the relay token key file " + bad + " must hold 64 hexadecimal characters (32 bytes)"},
             Case{missing, "cannot read the relay token key file " + missing + ": No such file or directory"},
         }) {
        auto refused = parse({"--token-key-file", file});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
}

// One session set up between two registered PCs; the token of its RelayInfo.
asio::awaitable<RelayToken> session_token(const std::string& url) {
    auto caller = co_await TestSocket::open(url);
    auto callee = co_await TestSocket::open(url);
    co_await caller->register_as(111'111'111);
    const auto callee_id = co_await callee->register_as(999'999'999);
    // The caller asks for the callee by its ID; the server answers the caller with SessionOpened
    // and offers the session to the callee as IncomingOffer.
    co_await caller->send(DurezudTo{callee_id});
    const auto opened = co_await caller->expect<SessionOpened>();
    const auto offer = co_await callee->expect<IncomingOffer>();
    // Both sides send an empty candidate list, and the callee accepts; only after both lists have
    // crossed does the caller get its RelayInfo, as the order of the expects here requires.
    const Candidates no_candidates{opened.session, {}};
    co_await caller->send(no_candidates);
    co_await callee->send(OfferAnswer{offer.session, true});
    co_await callee->expect<PeerCandidates>();
    co_await callee->send(no_candidates);
    co_await caller->expect<PeerCandidates>();
    const auto info = co_await caller->expect<RelayInfo>();
    co_return info.token;
}

TEST(SignalingRelayTokenKey, TokensOfAServerWithAKeyPassTheRelaysCheckUntilTheyExpire) {
    const auto key = *server_shared::RelayTokenKey::from_hex(key_hex);
    signaling_server::ServerOptions options;
    options.relays = "udp://127.0.0.1:7400";
    options.relay_token_key = key;
    InProcessServer server(options);
    RelayToken token{};
    // before and after bracket the session's set-up, so the token's issue time lies between them.
    const auto before = server_shared::unix_seconds_now();
    run([&]() -> asio::awaitable<void> { token = co_await session_token(server.url()); }());
    const auto after = server_shared::unix_seconds_now();

    const auto lifetime = static_cast<std::uint64_t>(server_shared::relay_token_lifetime.count());
    EXPECT_EQ(server_shared::check_relay_token(key, token, after), RelayTokenCheck::Valid);
    // Issued no earlier than before, the token is still valid at before plus the lifetime.
    EXPECT_EQ(server_shared::check_relay_token(key, token, before + lifetime), RelayTokenCheck::Valid);
    // Issued no later than after, it has expired one second past after plus the lifetime.
    EXPECT_EQ(server_shared::check_relay_token(key, token, after + lifetime + 1), RelayTokenCheck::Expired);
    // Checked against a different key, the token reads as Forged rather than Expired.
    const auto other_key = *server_shared::RelayTokenKey::from_hex(std::string(64, '0'));
    EXPECT_EQ(server_shared::check_relay_token(other_key, token, after), RelayTokenCheck::Forged);
}

TEST(SignalingRelayTokenKey, TokensOfAServerWithoutAKeyPassNoRelaysCheck) {
    InProcessServer server;
    RelayToken token{};
    run([&]() -> asio::awaitable<void> { token = co_await session_token(server.url()); }());
    // A server with no key still sends a token, but a relay holding the key rejects it as Forged.
    EXPECT_EQ(server_shared::check_relay_token(*server_shared::RelayTokenKey::from_hex(key_hex), token,
                                               server_shared::unix_seconds_now()),
              RelayTokenCheck::Forged);
}

}  // namespace
}  // namespace brivel::signaling::test
