/*
 * Generates a fresh ECDSA P-256 key and a self-signed X.509 certificate for it, and hands both out
 * as DER bytes in a TlsIdentity. generate_key and self_signed_certificate hold GnuTLS objects in
 * unique_ptrs with deleters, so every early return frees them. take_datum copies each exported
 * buffer into a vector, then wipes and frees the GnuTLS copy. The destructor wipes the stored key
 * bytes.
 */
#include "brivel/transport/tls_identity.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "brivel/transport/quic_settings.hpp"
#include "gnutls_text.hpp"

namespace brivel::transport {

namespace {

constexpr std::string_view certificate_common_name = "brivel-durezud";
// Nobody checks the validity period; it only has to be well-formed.
constexpr auto certificate_backdating = std::chrono::hours(24);
// Ten years counted in 365-day years, ignoring leap days.
constexpr auto certificate_lifetime = std::chrono::hours(24 * 365 * 10);

struct PrivateKeyDeleter {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivateKeyDeleter>;
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;

// Zeroes the buffer before freeing it, so exported bytes, the key included, don't linger in freed
// memory. The datum is reset so the caller keeps no dangling pointer.
std::vector<std::uint8_t> take_datum(gnutls_datum_t& datum) {
    std::vector<std::uint8_t> bytes(datum.data, datum.data + datum.size);
    gnutls_memset(datum.data, 0, datum.size);
    gnutls_free(datum.data);
    datum = {};
    return bytes;
}

[[nodiscard]] std::expected<PrivateKey, std::string> generate_key() {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) return std::unexpected(gnutls_text(rv));
    PrivateKey key(raw);
    // For ECDSA the curve is passed through the size argument, encoded by GNUTLS_CURVE_TO_BITS.
    const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
    if (int rv = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA, bits, 0, nullptr, 0); rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    return key;
}

[[nodiscard]] std::expected<Certificate, std::string> self_signed_certificate(gnutls_x509_privkey_t key) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rv = gnutls_x509_crt_init(&raw); rv < 0) return std::unexpected(gnutls_text(rv));
    Certificate certificate(raw);

    std::array<std::uint8_t, 16> serial{};
    if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    // DER integers are two's complement, so a set top bit in the first byte would make the serial
    // negative.
    serial[0] &= 0x7f;  // a positive number
    const auto now = std::chrono::system_clock::now();
    const auto seconds = [](auto time) { return static_cast<time_t>(std::chrono::system_clock::to_time_t(time)); };

    // Each step runs only while the previous ones succeeded, so rv ends up holding the first
    // error. Version 3 is needed for the subject alternative name extension.
    int rv = gnutls_x509_crt_set_version(raw, 3);
    if (rv >= 0) rv = gnutls_x509_crt_set_serial(raw, serial.data(), serial.size());
    if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(raw, seconds(now - certificate_backdating));
    if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(raw, seconds(now + certificate_lifetime));
    if (rv >= 0) {
        rv = gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, certificate_common_name.data(),
                                           static_cast<unsigned>(certificate_common_name.size()));
    }
    if (rv >= 0) {
        // The DNS name is quic_server_name, the name each client session asks for.
        rv = gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, quic_server_name.data(),
                                                  static_cast<unsigned>(quic_server_name.size()), GNUTLS_FSAN_SET);
    }
    if (rv >= 0) rv = gnutls_x509_crt_set_key(raw, key);
    // Issuer and subject are the same certificate, signed with its own key.
    if (rv >= 0) rv = gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0);
    if (rv < 0) return std::unexpected(gnutls_text(rv));
    return certificate;
}

}  // namespace

// Only the key is wiped; the certificate is public.
TlsIdentity::~TlsIdentity() {
    if (!private_key_pkcs8_.empty()) gnutls_memset(private_key_pkcs8_.data(), 0, private_key_pkcs8_.size());
}

std::expected<TlsIdentity, std::string> generate_tls_identity() {
    auto key = generate_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto certificate = self_signed_certificate(key->get());
    if (!certificate) return std::unexpected(std::move(certificate.error()));

    gnutls_datum_t certificate_der{};
    // The certificate is exported and taken first; if the key export then fails, its bytes are
    // simply dropped.
    if (int rv = gnutls_x509_crt_export2(certificate->get(), GNUTLS_X509_FMT_DER, &certificate_der); rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    auto certificate_bytes = take_datum(certificate_der);
    // The key is exported as unencrypted PKCS#8, the form TlsConfig::create loads with
    // GNUTLS_PKCS_PLAIN.
    gnutls_datum_t key_der{};
    if (int rv =
            gnutls_x509_privkey_export2_pkcs8(key->get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der);
        rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    return TlsIdentity(std::move(certificate_bytes), take_datum(key_der));
}

}  // namespace brivel::transport
