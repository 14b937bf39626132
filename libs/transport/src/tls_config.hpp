// The TLS halves of an endpoint's two QUIC configurations: the server side presents the endpoint's
// certificate, the client side accepts whatever certificate it is shown (TLS still checks that the handshake
// signature was made with that certificate's key). Both offer exactly the configured ALPN values.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "brivel/transport/tls_identity.hpp"

namespace brivel::transport {

class TlsConfig {
public:
    enum class Role { Server, Client };

    // Server: the credentials hold `identity` and no client certificate is asked for. Client: no
    // certificate is presented and none is verified.
    [[nodiscard]] static std::expected<std::shared_ptr<const TlsConfig>, std::string> create(
        Role role, const TlsIdentity* identity, std::vector<std::string> alpn);
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    // Whether QUIC can run on this configuration: TLS 1.3 with the cipher suite of QUIC's initial packets.
    [[nodiscard]] std::expected<void, std::string> check_quic_suitable() const;

    // A session of this role, prepared for QUIC; the caller sets its pointer to an `ngtcp2_crypto_conn_ref`.
    [[nodiscard]] std::expected<gnutls_session_t, std::string> new_session() const;

    Role role() const { return role_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    // True when `selected` is one of the configured ALPN values, or when none is configured.
    bool accepts_alpn(std::string_view selected, bool any_selected) const;

private:
    TlsConfig(Role role, std::vector<std::string> alpn) : role_(role), alpn_(std::move(alpn)) {}

    Role role_;
    std::vector<std::string> alpn_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The name of the TLS alert a peer receives when no ALPN value was agreed.
inline constexpr unsigned char tls_alert_no_application_protocol = 120;

}  // namespace brivel::transport
