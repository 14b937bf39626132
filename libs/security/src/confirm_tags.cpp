/*
 * Computes HMAC-SHA256 tags over a fixed label followed by optional extra bytes, and compares
 * tags. The host tag also covers a certificate digest; the viewer tag covers its label alone.
 */
#include "brivel/security/confirm_tags.hpp"

#include <sodium.h>

#include "brivel/platform/sodium.hpp"

namespace brivel::security {

static_assert(crypto_auth_hmacsha256_BYTES == confirm_tag_size);

ConfirmTag hmac_label_tag(ConfirmKey key, std::string_view label, std::span<const std::uint8_t> extra) {
    platform::ensure_sodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_auth_hmacsha256_update(&state, extra.data(), extra.size());
    ConfirmTag tag{};
    crypto_auth_hmacsha256_final(&state, tag.data());
    // The HMAC state holds key-derived material, so it is wiped before the tag is returned.
    sodium_memzero(&state, sizeof state);
    return tag;
}

ConfirmTag confirm_tag_host(ConfirmKey key, CertificateDigest certificate_digest) {
    return hmac_label_tag(key, host_tag_label, certificate_digest);
}

ConfirmTag confirm_tag_viewer(ConfirmKey key) {
    return hmac_label_tag(key, viewer_tag_label);
}

bool tags_equal(const ConfirmTag& a, const ConfirmTag& b) {
    // crypto_verify_32 takes the same time wherever the tags differ.
    return crypto_verify_32(a.data(), b.data()) == 0;
}

}  // namespace brivel::security
