// Key confirmation after a password-authenticated key exchange: each side proves it holds the same key
// with an HMAC-SHA256 tag over a fixed label. The accepting side's tag also covers a digest of its TLS
// certificate, which ties the proof to the connection that carries it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace brivel::security {

inline constexpr std::size_t confirm_key_size = 32;
inline constexpr std::size_t confirm_tag_size = 32;

using ConfirmKey = std::span<const std::uint8_t, confirm_key_size>;
using ConfirmTag = std::array<std::uint8_t, confirm_tag_size>;
using CertificateDigest = std::span<const std::uint8_t, 32>;

inline constexpr std::string_view host_tag_label = "brivel-connect-auth-v1-host";
inline constexpr std::string_view viewer_tag_label = "brivel-connect-auth-v1-viewer";

// HMAC-SHA256 under `key` of the label's bytes followed by `extra`.
ConfirmTag hmac_label_tag(ConfirmKey key, std::string_view label, std::span<const std::uint8_t> extra = {});

// The tag of the PC that accepts the connection: over the host label and its certificate's digest.
ConfirmTag confirm_tag_host(ConfirmKey key, CertificateDigest certificate_digest);
// The tag of the PC that connects: over the viewer label alone.
ConfirmTag confirm_tag_viewer(ConfirmKey key);

// Whether the two tags are equal, in time that does not depend on where they differ.
bool tags_equal(const ConfirmTag& a, const ConfirmTag& b);

}  // namespace brivel::security
