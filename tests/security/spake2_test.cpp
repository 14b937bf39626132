#include "brivel/security/spake2.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace brivel::security {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Spake2Scalar scalar_from_hex(std::string_view hex) {
    Spake2Scalar scalar{};
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), scalar.begin());
    return scalar;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Published known-answer values of this SPAKE2 variant (Ed25519, asymmetric, identities "idA"/"idB").
TEST(Spake2, ReproducesThePublishedTestVectors) {
    auto password = bytes_of("password");
    EXPECT_EQ(to_hex(spake2_password_scalar(password)),
              "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507");

    auto a = Spake2::start_with_scalar(
        Spake2Side::A, password, "idA", "idB",
        scalar_from_hex("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605"));
    auto b = Spake2::start_with_scalar(
        Spake2Side::B, password, "idA", "idB",
        scalar_from_hex("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f"));
    EXPECT_EQ(to_hex(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
    EXPECT_EQ(to_hex(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");

    auto key_a = a.finish(b.message());
    auto key_b = b.finish(a.message());
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(to_hex(*key_a), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
    EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, RandomScalarsAgreeOnSamePasswordAndDifferOtherwise) {
    auto pw = bytes_of("01234567");
    auto a = Spake2::start(Spake2Side::A, pw, "brivel-connect-viewer", "brivel-connect-host");
    auto b = Spake2::start(Spake2Side::B, pw, "brivel-connect-viewer", "brivel-connect-host");
    EXPECT_EQ(*a.finish(b.message()), *b.finish(a.message()));

    // A leading zero makes another number.
    auto other = Spake2::start(Spake2Side::B, bytes_of("1234567"), "brivel-connect-viewer", "brivel-connect-host");
    auto a2 = Spake2::start(Spake2Side::A, pw, "brivel-connect-viewer", "brivel-connect-host");
    EXPECT_NE(*a2.finish(other.message()), *other.finish(a2.message()));
}

TEST(Spake2, RejectsBadMessagesInOrder) {
    auto pw = bytes_of("12345678");
    auto host = Spake2::start(Spake2Side::B, pw, "idA", "idB");
    auto viewer = Spake2::start(Spake2Side::A, pw, "idA", "idB");
    const auto& good = viewer.message();
    auto resized = [&](std::size_t size) {
        std::vector<std::uint8_t> m(size, 0);
        std::copy_n(good.begin(), std::min(size, good.size()), m.begin());
        return m;
    };

    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
        Spake2Error error;
    };
    std::vector<Case> cases{
        {"32 bytes", resized(32), Spake2Error::InvalidLength},
        {"34 bytes", resized(34), Spake2Error::InvalidLength},
        {"empty", {}, Spake2Error::InvalidLength},
        {"own side byte", [&] { auto m = resized(33); m[0] = 0x42; return m; }(), Spake2Error::BadSide},
        // y = 2 has no x on the curve.
        {"not a point", [&] { std::vector<std::uint8_t> m(33, 0); m[0] = 0x41; m[1] = 2; return m; }(),
         Spake2Error::CorruptMessage},
    };
    for (const auto& c : cases) {
        auto result = host.finish(c.message);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(spake2_error_text(Spake2Error::BadSide), "bad side");
    EXPECT_EQ(spake2_error_text(Spake2Error::InvalidLength), "invalid length");
    EXPECT_EQ(spake2_error_text(Spake2Error::CorruptMessage), "corrupt message");
}

// Points that decode but lie outside the prime-order group (identity, small order, non-canonical encodings)
// must not crash; they only make the keys differ.
TEST(Spake2, DecodableOddPointsGiveAKeyThatDiffers) {
    auto pw = bytes_of("12345678");
    auto host = Spake2::start(Spake2Side::B, pw, "idA", "idB");
    auto viewer = Spake2::start(Spake2Side::A, pw, "idA", "idB");
    auto honest = *host.finish(viewer.message());
    std::vector<std::string> encodings{
        "0100000000000000000000000000000000000000000000000000000000000000",  // identity
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, sign bit set
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1, non-canonical
    };
    for (const auto& hex : encodings) {
        std::vector<std::uint8_t> message{0x41};
        auto point = from_hex(hex);
        message.insert(message.end(), point.begin(), point.end());
        auto key = host.finish(message);
        if (key) {
            EXPECT_NE(*key, honest) << hex;
        }
    }
}

TEST(Hkdf, MatchesRfc5869TestCase1) {
    auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = from_hex("000102030405060708090a0b0c");
    auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    std::vector<std::uint8_t> okm(42);
    hkdf_sha256(salt, ikm, info, okm);
    EXPECT_EQ(to_hex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

}  // namespace
}  // namespace brivel::security
