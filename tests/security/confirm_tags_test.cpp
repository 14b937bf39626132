/*
 * Checks the HMAC-SHA-256 confirmation tags against OpenSSL's own HMAC. The viewer tag covers its
 * label alone, and the host tag covers its label followed by a 32-byte certificate digest.
 * tags_equal must reject a difference in any byte.
 */
#include "brivel/security/confirm_tags.hpp"

#include <numeric>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace brivel::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes run start, start+1, … start+31, wrapping modulo 256; for example, 100 gives 100 to 131.
std::array<std::uint8_t, 32> counting_key(std::uint8_t start) {
    std::array<std::uint8_t, 32> key{};
    std::iota(key.begin(), key.end(), start);
    return key;
}

// An independent reference computed with OpenSSL's one-shot HMAC; a SHA-256 tag must be 32 bytes.
ConfirmTag openssl_hmac(std::span<const std::uint8_t> key, const Bytes& message) {
    ConfirmTag tag{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(), &size);
    EXPECT_EQ(size, 32u);
    return tag;
}

// The message is the label's bytes directly followed by the extra bytes, with no separator,
// terminator or length prefix.
Bytes concat(std::string_view label, std::span<const std::uint8_t> extra = {}) {
    Bytes message(label.begin(), label.end());
    message.insert(message.end(), extra.begin(), extra.end());
    return message;
}

TEST(ConfirmTags, MatchesThePublishedHmacSha256Vector) {
    // A 20-byte key of 0x0b padded with zeros to 32 bytes is the same HMAC key: both are padded to the block.
    std::array<std::uint8_t, 32> key{};
    std::fill_n(key.begin(), 20, 0x0b);
    auto tag = hmac_label_tag(key, "Hi There");
    const ConfirmTag expected = {0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53, 0x5c, 0xa8, 0xaf,
                                 0xce, 0xaf, 0x0b, 0xf1, 0x2b, 0x88, 0x1d, 0xc2, 0x00, 0xc9, 0x83,
                                 0x3d, 0xa7, 0x26, 0xe9, 0x37, 0x6c, 0x2e, 0x32, 0xcf, 0xf7};
    EXPECT_EQ(tag, expected);
}

TEST(ConfirmTags, ViewerTagIsTheHmacOfExactlyTheLabel) {
    auto key = counting_key(1);
    // 29 is the label's visible length, so the constant carries no terminating zero byte.
    EXPECT_EQ(viewer_tag_label.size(), 29u);
    auto tag = confirm_tag_viewer(key);
    EXPECT_EQ(tag, openssl_hmac(key, concat("brivel-connect-auth-v1-viewer")));
    const std::uint8_t zero = 0;
    // One appended zero byte changes the tag, which confirms that exactly the label is hashed.
    EXPECT_NE(tag, openssl_hmac(key, concat("brivel-connect-auth-v1-viewer", std::span(&zero, 1))));
}

TEST(ConfirmTags, HostTagCoversTheLabelAndTheCertificateDigest) {
    auto key = counting_key(7);
    auto digest_a = counting_key(100);
    auto digest_b = digest_a;
    // Flipping only the last bit of the digest must still change the host tag.
    digest_b[31] ^= 1;
    EXPECT_EQ(host_tag_label.size(), 27u);
    auto tag_a = confirm_tag_host(key, digest_a);
    EXPECT_EQ(tag_a, openssl_hmac(key, concat("brivel-connect-auth-v1-host", digest_a)));
    EXPECT_NE(tag_a, confirm_tag_host(key, digest_b));
    EXPECT_NE(tag_a, confirm_tag_host(counting_key(8), digest_a));
    EXPECT_NE(tag_a, confirm_tag_viewer(key));
}

TEST(ConfirmTags, TagsEqualOnlyWhenEveryByteIs) {
    auto tag = confirm_tag_viewer(counting_key(1));
    EXPECT_TRUE(tags_equal(tag, tag));
    // The top bit is flipped at the first, a middle and the last byte, so a comparison that stops
    // early or skips the ends would be caught.
    for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
        auto other = tag;
        other[i] ^= 0x80;
        EXPECT_FALSE(tags_equal(tag, other)) << i;
    }
}

}  // namespace
}  // namespace brivel::security
