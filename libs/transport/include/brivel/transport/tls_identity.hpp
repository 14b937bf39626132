// The TLS identity an endpoint presents: a key pair that exists only in memory and a self-signed certificate
// for it. Nobody checks the certificate's content; the sign-in later binds a digest of its DER bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brivel::transport {

class TlsIdentity {
public:
    // `private_key_pkcs8` is the key in PKCS #8 DER form, unencrypted.
    TlsIdentity(std::vector<std::uint8_t> certificate_der, std::vector<std::uint8_t> private_key_pkcs8)
        : certificate_der_(std::move(certificate_der)), private_key_pkcs8_(std::move(private_key_pkcs8)) {}
    TlsIdentity(TlsIdentity&&) noexcept = default;
    TlsIdentity& operator=(TlsIdentity&&) = delete;
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;
    // Wipes the key.
    ~TlsIdentity();

    const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
    std::span<const std::uint8_t> private_key_pkcs8() const { return private_key_pkcs8_; }

private:
    std::vector<std::uint8_t> certificate_der_;
    std::vector<std::uint8_t> private_key_pkcs8_;
};

// A new ECDSA P-256 key pair and a self-signed certificate (ECDSA with SHA-256) whose only subject
// alternative name is the DNS name `quic_server_name`. The error is the certificate library's text.
[[nodiscard]] std::expected<TlsIdentity, std::string> generate_tls_identity();

}  // namespace brivel::transport
