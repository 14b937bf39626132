/*
 * Checks the SPAKE2 exchange in four ways: against fixed known answers, for agreement between two
 * random runs only when the passwords match, and for refusal of bad messages by length, by side
 * byte and by point validity. The point checks include elements outside the prime-order group and
 * non-canonical encodings. Each test starts both sides, passes each side's message to the other
 * side's finish, and compares what comes back. libsodium's Ed25519 calls build the hostile
 * elements from honest ones. HKDF-SHA256 is checked on its own against a fixed case.
 */
#include "brivel/security/spake2.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brivel::security {
namespace {

// Reads two characters at a time, so an odd trailing character is dropped because the loop needs i
// + 1 inside the string; for example "0b0" gives the single byte 0x0b. Only the test's own hex
// literals reach it.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes each byte as two lowercase digits, so results compare directly with the lowercase
// literals below. It serves arrays and vectors alike.
template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The decoded bytes fill the scalar from its first byte, and any bytes the hex leaves out stay
// zero.
Spake2Scalar scalar_from_hex(std::string_view hex) {
    Spake2Scalar scalar{};
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), scalar.begin());
    return scalar;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Published known-answer values of this SPAKE2 variant (Ed25519, asymmetric, identities "idA"/"idB").
TEST(Spake2, ReproducesThePublishedTestVectors) {
    // The password maps to its scalar with no randomness, so the result can be compared with a
    // fixed answer.
    auto password = bytes_of("password");
    EXPECT_EQ(to_hex(spake2_password_scalar(password)),
              "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507");

    // start_with_scalar fixes each side's secret scalar so that the messages and the key are
    // reproducible; start draws the scalar at random instead.
    auto a =
        Spake2::start_with_scalar(Spake2Side::A, password, "idA", "idB",
                                  scalar_from_hex("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605"));
    auto b =
        Spake2::start_with_scalar(Spake2Side::B, password, "idA", "idB",
                                  scalar_from_hex("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f"));
    // Each message is a side byte followed by a 32-byte element; the leading 41 and 42 here are
    // the side bytes of A and B.
    EXPECT_EQ(to_hex(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
    EXPECT_EQ(to_hex(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");

    // finish takes the other side's message and returns either a key or a Spake2Error.
    auto key_a = a.finish(b.message());
    auto key_b = b.finish(a.message());
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(to_hex(*key_a), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
    // Both sides must derive the same key, not just A matching the known answer.
    EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, RandomScalarsAgreeOnSamePasswordAndDifferOtherwise) {
    auto pw = bytes_of("01234567");
    auto a = Spake2::start(Spake2Side::A, pw, "brivel-connect-viewer", "brivel-connect-host");
    auto b = Spake2::start(Spake2Side::B, pw, "brivel-connect-viewer", "brivel-connect-host");
    // With random scalars only the agreement of the two keys can be checked, not their exact
    // values.
    EXPECT_EQ(*a.finish(b.message()), *b.finish(a.message()));

    // A leading zero makes another number.
    auto other = Spake2::start(Spake2Side::B, bytes_of("1234567"), "brivel-connect-viewer", "brivel-connect-host");
    auto a2 = Spake2::start(Spake2Side::A, pw, "brivel-connect-viewer", "brivel-connect-host");
    // Both finishes succeed, since each is dereferenced, yet the keys must differ because the two
    // passwords differ by one byte.
    EXPECT_NE(*a2.finish(other.message()), *other.finish(a2.message()));
}

TEST(Spake2, RejectsBadMessagesInOrder) {
    auto pw = bytes_of("12345678");
    // The host is side B and the viewer side A, so the host accepts only messages that carry A's
    // side byte.
    auto host = Spake2::start(Spake2Side::B, pw, "idA", "idB");
    auto viewer = Spake2::start(Spake2Side::A, pw, "idA", "idB");
    const auto& good = viewer.message();
    // Truncates or zero-pads the honest message so that only its length is wrong; for example, 34
    // keeps all 33 honest bytes and adds one zero.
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
    // Each case passes the checks that come before the one it breaks, so the expected error fixes
    // the order: length first, then side, then point decoding.
    std::vector<Case> cases{
        {"32 bytes", resized(32), Spake2Error::InvalidLength},
        {"34 bytes", resized(34), Spake2Error::InvalidLength},
        {"empty", {}, Spake2Error::InvalidLength},
        {"own side byte",
         [&] {
             auto m = resized(33);
             // 0x42 is B's own side byte, so the host sees a message that claims to come from
             // itself.
             m[0] = 0x42;
             return m;
         }(),
         Spake2Error::BadSide},
        // y = 2 has no x on the curve.
        {"not a point",
         [&] {
             std::vector<std::uint8_t> m(33, 0);
             m[0] = 0x41;
             m[1] = 2;
             return m;
         }(),
         Spake2Error::CorruptMessage},
    };
    for (const auto& c : cases) {
        auto result = host.finish(c.message);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // The error texts are fixed strings, checked exactly.
    EXPECT_EQ(spake2_error_text(Spake2Error::BadSide), "bad side");
    EXPECT_EQ(spake2_error_text(Spake2Error::InvalidLength), "invalid length");
    EXPECT_EQ(spake2_error_text(Spake2Error::CorruptMessage), "corrupt message");
}

// The points of small order (1, 2, 4 and 8) as 32-byte encodings.
const std::vector<std::string> small_order_points{
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, sign bit set
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
};

// `message` with `point` added to its element: an honest element moved out of the prime-order group.
std::vector<std::uint8_t> plus_point(const Spake2Message& message, std::string_view point_hex) {
    auto point = from_hex(point_hex);
    std::vector<std::uint8_t> out(message.begin(), message.end());
    // libsodium returns 0 when the sum is a valid point. The side byte is kept and only the
    // element after it changes.
    EXPECT_EQ(crypto_core_ed25519_add(out.data() + 1, message.data() + 1, point.data()), 0) << point_hex;
    return out;
}

// Joins a side byte and a raw 32-byte encoding without checking that it decodes to a point.
std::vector<std::uint8_t> with_element(std::uint8_t side, std::string_view point_hex) {
    std::vector<std::uint8_t> message{side};
    auto point = from_hex(point_hex);
    message.insert(message.end(), point.begin(), point.end());
    return message;
}

// An element outside the prime-order group is refused before any key exists, on both sides. A key made
// from the honest element plus a point of order 2 would otherwise depend on the password and public values
// alone, so one reply would let the sender test every password offline.
TEST(Spake2, RefusesElementsOutsideThePrimeOrderGroup) {
    auto pw = bytes_of("12345678");
    auto host = Spake2::start(Spake2Side::B, pw, "idA", "idB");
    auto viewer = Spake2::start(Spake2Side::A, pw, "idA", "idB");
    // Both honest exchanges succeed first, so each refusal below comes from the altered element
    // and not from the setup.
    ASSERT_TRUE(host.finish(viewer.message()).has_value());
    ASSERT_TRUE(viewer.finish(host.message()).has_value());

    struct Case {
        std::string name;
        const Spake2& receiver;
        std::vector<std::uint8_t> message;
    };
    std::vector<Case> cases;
    for (const auto& point : small_order_points) {
        // Each bare point goes to both sides with the sender's correct side byte, so only the
        // element check can refuse it.
        cases.push_back({"bare " + point, host, with_element(0x41, point)});
        cases.push_back({"bare " + point, viewer, with_element(0x42, point)});
        // The identity is left out of the sums because adding it would give back the honest
        // element, which must be accepted.
        if (point != small_order_points.front()) {
            cases.push_back({"honest viewer element + " + point, host, plus_point(viewer.message(), point)});
            cases.push_back({"honest host element + " + point, viewer, plus_point(host.message(), point)});
        }
    }
    // Non-canonical encodings (y at or above the field prime, or x = 0 with the sign bit set).
    for (const auto& hex : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0100000000000000000000000000000000000000000000000000000000000080"}) {
        cases.push_back({std::string("non-canonical ") + hex, host, with_element(0x41, hex)});
    }
    // The bare blinding w·M: the shared element would be the identity, known without any secret.
    Spake2Message bare_blinding{0x41};
    {
        auto w = spake2_password_scalar(pw);
        auto m = from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
        // The noclamp multiply uses w exactly as given, so the product is w times that point; 0
        // means the product was made.
        ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(bare_blinding.data() + 1, w.data(), m.data()), 0);
    }
    cases.push_back({"w·M", host, {bare_blinding.begin(), bare_blinding.end()}});

    for (const auto& c : cases) {
        auto key = c.receiver.finish(c.message);
        ASSERT_FALSE(key.has_value()) << c.name;
        // Every hostile element gets the same CorruptMessage as an undecodable point.
        EXPECT_EQ(key.error(), Spake2Error::CorruptMessage) << c.name;
    }
}

// RFC 5869 case 1: a 22-byte input key, a 13-byte salt and 10 bytes of info give 42 bytes of
// output, and hkdf_sha256 fills okm to its given size.
TEST(Hkdf, MatchesRfc5869TestCase1) {
    auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = from_hex("000102030405060708090a0b0c");
    auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    std::vector<std::uint8_t> okm(42);
    hkdf_sha256(salt, ikm, info, okm);
    EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

}  // namespace
}  // namespace brivel::security
