// The relay tokens the signaling server makes and the relays check, their key file, and the source an
// address is counted under.
#include "brivel/server_shared/relay_token.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "brivel/server_shared/source_address.hpp"
#include "scratch_folder.hpp"

namespace brivel::server_shared {
namespace {

using boost::asio::ip::make_address;

// The two halves use lower and upper case letters, so from_hex must accept both.
const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

RelayTokenKey test_key() {
    return *RelayTokenKey::from_hex(key_hex);
}

TEST(RelayToken, CarriesItsExpiryAndIsValidUntilThen) {
    const auto key = test_key();
    // Per the check below, the first four bytes hold the expiry with its high byte first and the
    // next four the given random bytes: 0x01020304 becomes 1, 2, 3, 4.
    const auto token = make_relay_token(key, 0x01020304, {0xA, 0xB, 0xC, 0xD});
    EXPECT_EQ(
        (std::array<std::uint8_t, 8>{token[0], token[1], token[2], token[3], token[4], token[5], token[6], token[7]}),
        (std::array<std::uint8_t, 8>{1, 2, 3, 4, 0xA, 0xB, 0xC, 0xD}));
    // The expiry is inclusive: the token is valid before and at that second, and Expired one
    // second later.
    EXPECT_EQ(check_relay_token(key, token, 0x01020303), RelayTokenCheck::Valid);
    EXPECT_EQ(check_relay_token(key, token, 0x01020304), RelayTokenCheck::Valid);
    EXPECT_EQ(check_relay_token(key, token, 0x01020305), RelayTokenCheck::Expired);
    EXPECT_NE(make_relay_token(key, 0x01020304, {0xA, 0xB, 0xC, 0xE}), token) << "the random bytes tell sessions apart";
}

TEST(RelayToken, AnyChangedBitOrAnotherKeyMakesItForged) {
    const auto key = test_key();
    // The expiry lies far beyond the time 0 used in the checks, so only tampering can make them
    // fail.
    const auto token = make_relay_token(key, 2'000'000'000, {1, 2, 3, 4});
    // Flipping any single bit, whether in the expiry, the random bytes or the rest, must give
    // Forged, never Expired or Valid.
    for (std::size_t byte = 0; byte < token.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto changed = token;
            changed[byte] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_EQ(check_relay_token(key, changed, 0), RelayTokenCheck::Forged) << byte << ":" << bit;
        }
    }
    auto other_hex = key_hex;
    // The first hex character changes, so the key's first byte differs.
    other_hex[0] = '1';
    EXPECT_EQ(check_relay_token(*RelayTokenKey::from_hex(other_hex), token, 0), RelayTokenCheck::Forged);
    EXPECT_EQ(check_relay_token(key, RelayToken{}, 0), RelayTokenCheck::Forged);
}

TEST(RelayTokenKey, TakesExactlySixtyFourHexadecimalCharacters) {
    EXPECT_TRUE(RelayTokenKey::from_hex(key_hex));
    // The bad keys are empty, one character short, one too long, a non-hex letter, a leading
    // space, a colon, and 64 NULs; every one gets the same error, which does not echo the input.
    for (const std::string& bad : {std::string(), key_hex.substr(1), key_hex + "0", key_hex.substr(0, 63) + "g",
                                   " " + key_hex.substr(1), key_hex.substr(0, 62) + ":0", std::string(64, '\0')}) {
        auto key = RelayTokenKey::from_hex(bad);
        ASSERT_FALSE(key) << bad;
        EXPECT_EQ(key.error(), "must hold 64 hexadecimal characters (32 bytes)");
    }
}

TEST(RelayTokenKey, IsReadFromAFileThatNamesNoSecretInItsErrors) {
    test::ScratchFolder scratch;
    const auto write = [&](std::string_view name, std::string_view text) {
        std::ofstream(scratch / name, std::ios::binary) << text;
        return scratch / name;
    };
    const auto token = make_relay_token(test_key(), 100, {});
    // A key with no line ending or with a single trailing line feed is accepted.
    for (const auto& good : {key_hex, key_hex + "\n"}) {
        auto key = read_relay_token_key(write("good", good));
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(check_relay_token(*key, token, 0), RelayTokenCheck::Valid);
    }
    // Anything more is refused: two line feeds, a trailing space, a carriage return, a short key,
    // a doubled key, or a long run of letters.
    for (const auto& bad : {key_hex + "\n\n", key_hex + " ", key_hex + "\r\n", key_hex.substr(2) + "\n",
                            key_hex + key_hex, std::string(1000, 'a')}) {
        const auto path = write("bad", bad);
        auto key = read_relay_token_key(path);
        ASSERT_FALSE(key) << bad;
        // The error names the file's path but not its contents.
        EXPECT_EQ(key.error(),
                  "the relay token key file " + path.string() + " must hold 64 hexadecimal characters (32 bytes)");
    }
    auto missing = read_relay_token_key(scratch / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot read the relay token key file " + (scratch / "missing").string() + ": No such file or directory");
}

TEST(SourceAddress, CountsIpv4AddressesOneByOneAndIpv6ByItsSlash64) {
    struct Case {
        std::string_view first;
        std::string_view second;
        bool same;
    };
    for (const auto& [first, second, same] : std::vector<Case>{
             {"127.0.0.1", "127.0.0.1", true},
             {"127.0.0.1", "127.0.0.2", false},
             {"::ffff:127.0.0.1", "127.0.0.1", true},
             {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
             {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
             {"::1", "127.0.0.1", false},
         }) {
        EXPECT_EQ(source_of(make_address(first)) == source_of(make_address(second)), same) << first << " " << second;
    }
}

}  // namespace
}  // namespace brivel::server_shared
