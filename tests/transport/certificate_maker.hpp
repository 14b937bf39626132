// Certificates of any content for tests: another name, another validity period, another issuer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "brivel/transport/tls_identity.hpp"

namespace brivel::transport::test {

struct CertificateProfile {
    std::string dns_name = "brivel-durezud.local";
    std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
    // Signed by a separate issuer key under another name, instead of by its own key.
    bool other_issuer = false;
};

TlsIdentity make_identity(const CertificateProfile& profile);

// Facts read back from a DER certificate.
struct CertificateFacts {
    std::vector<std::string> dns_names;
    int other_alternative_names = 0;
    bool ecdsa_p256 = false;
    bool signed_ecdsa_sha256 = false;
    std::vector<unsigned char> public_key_id;
};

CertificateFacts read_certificate(const std::vector<std::uint8_t>& der);

}  // namespace brivel::transport::test
