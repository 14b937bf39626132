/*
 * Pins the byte layout of the three relay control datagrams and how strictly decode_relay_control
 * accepts them. Each encoding is the four letters B, R, V, L, a kind byte (1 join, 2 cookie, 3
 * joined) and then fixed fields in big-endian order. Decoding accepts only the exact magic, a
 * known kind and that kind's exact length, and gives no value for anything else.
 */
#include "brivel/transport/relay_control.hpp"

#include <gtest/gtest.h>

namespace brivel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

RelayToken counting_token() {
    RelayToken token;
    // The token's bytes count up from 0xA0, so a shifted or reversed token shows up in the
    // expected bytes.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    return token;
}

Bytes join_bytes() {
    // The value 0x0102030405060708 makes the byte order visible: big-endian, it is written as the
    // bytes 1 to 8.
    return encode_relay_control(RelayJoin{counting_token(), 0x0102030405060708});
}

TEST(RelayControl, EncodesEachKindWithItsExactLayout) {
    Bytes join = {'B', 'R', 'V', 'L', 1};
    for (auto byte : counting_token()) join.push_back(byte);
    for (std::uint8_t byte = 1; byte <= 8; ++byte) join.push_back(byte);
    EXPECT_EQ(join_bytes(), join);
    // 5 header bytes, the token and 8 value bytes make 29, so the token is 16 bytes.
    EXPECT_EQ(join_bytes().size(), 29u);

    EXPECT_EQ(encode_relay_control(RelayCookie{0xFFEEDDCCBBAA9988}),
              (Bytes{'B', 'R', 'V', 'L', 2, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}));
    EXPECT_EQ(encode_relay_control(RelayJoined{}), (Bytes{'B', 'R', 'V', 'L', 3}));
}

TEST(RelayControl, DecodesWhatItEncodes) {
    for (RelayControlDatagram message :
         {RelayControlDatagram{RelayJoin{counting_token(), 77}}, RelayControlDatagram{RelayCookie{1ULL << 63}},
          RelayControlDatagram{RelayJoined{}}}) {
        // Every kind must survive a round trip, including a cookie with only its top bit set.
        EXPECT_EQ(decode_relay_control(encode_relay_control(message)), message);
    }
}

TEST(RelayControl, OnlyTheExactSizeOfAKindIsControl) {
    auto join = join_bytes();
    EXPECT_TRUE(decode_relay_control(join).has_value());

    auto short_join = join;
    short_join.pop_back();
    EXPECT_EQ(short_join.size(), 28u);
    // One byte short of the join layout is not control.
    EXPECT_FALSE(decode_relay_control(short_join).has_value());

    auto long_join = join;
    long_join.push_back(0);
    EXPECT_EQ(long_join.size(), 30u);
    EXPECT_FALSE(decode_relay_control(long_join).has_value());

    auto cookie = encode_relay_control(RelayCookie{5});
    cookie.push_back(0);
    EXPECT_FALSE(decode_relay_control(cookie).has_value());
    // Joined must be exactly its 5 bytes, and a cookie without its 8 value bytes is refused.
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'L', 3, 0}).has_value());
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'L', 2}).has_value());
}

TEST(RelayControl, NeedsTheMagicAndAKnownKind) {
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'X', 3}).has_value());
    EXPECT_FALSE(decode_relay_control(Bytes{'b', 'r', 'v', 'l', 3}).has_value());
    // Kind bytes 0 and 4 lie outside the known kinds 1 to 3.
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'L', 0}).has_value());
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'L', 4}).has_value());
    // The magic alone with no kind byte is refused, and so is empty input.
    EXPECT_FALSE(decode_relay_control(Bytes{'B', 'R', 'V', 'L'}).has_value());
    EXPECT_FALSE(decode_relay_control(Bytes{}).has_value());
}

}  // namespace
}  // namespace brivel::transport
