/*
 * Makes TLS identities for tests with GnuTLS and reads certificates back into facts. make_identity
 * generates an ECDSA P-256 key and builds an X.509 v3 certificate with the profile's validity
 * times and one DNS alternative name. The certificate is self-signed, or signed by a throwaway
 * authority when the profile asks for another issuer. It returns the certificate as DER together
 * with the key as unencrypted PKCS#8 DER. read_certificate parses DER back into CertificateFacts,
 * so tests can check what a certificate holds. Every GnuTLS error code is turned into an exception
 * by check.
 */
#include "certificate_maker.hpp"

#include <stdexcept>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace brivel::transport::test {
namespace {

// GnuTLS reports failure with negative return values; these become a runtime_error carrying the
// library's message.
void check(int rv) {
    if (rv < 0) throw std::runtime_error(gnutls_strerror(rv));
}

gnutls_x509_privkey_t new_key() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key));
    // The curve is given to GnuTLS as its bit count, the form privkey_generate2 expects.
    check(gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                        nullptr, 0));
    return key;
}

gnutls_x509_crt_t new_certificate(const std::string& common_name, gnutls_x509_privkey_t key,
                                  std::chrono::system_clock::time_point not_before,
                                  std::chrono::system_clock::time_point not_after) {
    gnutls_x509_crt_t certificate = nullptr;
    check(gnutls_x509_crt_init(&certificate));
    // A fixed serial, so every certificate made here carries the same serial number.
    const unsigned char serial[] = {0x01, 0x23};
    check(gnutls_x509_crt_set_version(certificate, 3));
    check(gnutls_x509_crt_set_serial(certificate, serial, sizeof(serial)));
    // to_time_t drops any fraction of a second from the validity times.
    check(gnutls_x509_crt_set_activation_time(certificate, std::chrono::system_clock::to_time_t(not_before)));
    check(gnutls_x509_crt_set_expiration_time(certificate, std::chrono::system_clock::to_time_t(not_after)));
    // The subject holds only a common name.
    check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                        static_cast<unsigned>(common_name.size())));
    check(gnutls_x509_crt_set_key(certificate, key));
    return certificate;
}

std::vector<std::uint8_t> export_der(gnutls_x509_crt_t certificate) {
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &out));
    std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
    gnutls_free(out.data);
    return bytes;
}

}  // namespace

TlsIdentity make_identity(const CertificateProfile& profile) {
    gnutls_x509_privkey_t key = new_key();
    gnutls_x509_crt_t certificate = new_certificate("test peer", key, profile.not_before, profile.not_after);
    check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, profile.dns_name.data(),
                                               static_cast<unsigned>(profile.dns_name.size()), GNUTLS_FSAN_SET));
    if (profile.other_issuer) {
        gnutls_x509_privkey_t issuer_key = new_key();
        gnutls_x509_crt_t issuer = new_certificate("some authority", issuer_key, profile.not_before, profile.not_after);
        // Marks the issuer as a certificate authority, with -1 meaning no path length limit. The
        // issuer then signs itself before it signs the leaf.
        check(gnutls_x509_crt_set_basic_constraints(issuer, 1, -1));
        check(gnutls_x509_crt_sign2(issuer, issuer, issuer_key, GNUTLS_DIG_SHA256, 0));
        check(gnutls_x509_crt_sign2(certificate, issuer, issuer_key, GNUTLS_DIG_SHA256, 0));
        // The issuer is freed after signing, so the leaf chains to an authority that nobody can
        // present or trust.
        gnutls_x509_crt_deinit(issuer);
        gnutls_x509_privkey_deinit(issuer_key);
    } else {
        // Without another issuer the leaf signs itself with its own key.
        check(gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0));
    }
    auto der = export_der(certificate);
    gnutls_datum_t key_der{};
    // Exports the key as PKCS#8 DER with no password (GNUTLS_PKCS_PLAIN).
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der));
    std::vector<std::uint8_t> key_bytes(key_der.data, key_der.data + key_der.size);
    gnutls_free(key_der.data);
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
    // Both DER buffers are moved into the TlsIdentity; the GnuTLS handles are already freed.
    return TlsIdentity(std::move(der), std::move(key_bytes));
}

CertificateFacts read_certificate(const std::vector<std::uint8_t>& der) {
    CertificateFacts facts;
    gnutls_x509_crt_t certificate = nullptr;
    check(gnutls_x509_crt_init(&certificate));
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    check(gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER));
    // Reads alternative names by index until GnuTLS reports there are no more. DNS names are
    // collected, and every other kind is only counted.
    for (unsigned index = 0;; ++index) {
        char name[256];
        size_t size = sizeof(name);
        const int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, name, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        check(type);
        if (type == GNUTLS_SAN_DNSNAME) {
            facts.dns_names.emplace_back(name, size);
        } else {
            ++facts.other_alternative_names;
        }
    }
    unsigned bits = 0;
    // The curve is only asked for ECDSA keys. The raw point coordinates it returns are not needed
    // and are freed at once.
    const int algorithm = gnutls_x509_crt_get_pk_algorithm(certificate, &bits);
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    if (algorithm == GNUTLS_PK_ECDSA) {
        gnutls_datum_t x{}, y{};
        check(gnutls_x509_crt_get_pk_ecc_raw(certificate, &curve, &x, &y));
        gnutls_free(x.data);
        gnutls_free(y.data);
    }
    facts.ecdsa_p256 = algorithm == GNUTLS_PK_ECDSA && curve == GNUTLS_ECC_CURVE_SECP256R1;
    facts.signed_ecdsa_sha256 = gnutls_x509_crt_get_signature_algorithm(certificate) == GNUTLS_SIGN_ECDSA_SHA256;
    unsigned char id[64];
    size_t id_size = sizeof(id);
    // Flags 0 ask GnuTLS for its default key id, written into the 64-byte buffer with its actual
    // length.
    check(gnutls_x509_crt_get_key_id(certificate, 0, id, &id_size));
    facts.public_key_id.assign(id, id + id_size);
    gnutls_x509_crt_deinit(certificate);
    return facts;
}

}  // namespace brivel::transport::test
