/*
 * Builds the GnuTLS side of a QUIC endpoint. create allocates certificate credentials and parses
 * the fixed priority string; for a server, the credentials also get the identity's DER certificate
 * and PKCS#8 key. The shared, immutable config then hands out sessions through new_session, each
 * carrying the priority, ngtcp2's QUIC hooks for its role, the credentials and the ALPN list. A
 * client session also names the fixed server name, and a server session gets a hook that ends the
 * handshake when no ALPN value is selected. check_quic_suitable inspects the parsed priority, and
 * accepts_alpn judges the value a finished handshake agreed on.
 */
#include "tls_config.hpp"

#include <algorithm>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "brivel/transport/quic_settings.hpp"
#include "gnutls_text.hpp"

namespace brivel::transport {

namespace {

// TLS 1.3 only, AES-128-GCM first (QUIC's initial packets use it, and the processor accelerates it).
constexpr const char* priority_text =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Finds the ngtcp2 connection through the conn_ref pointer the caller stores on the session, and
// gives null when the session carries none.
ngtcp2_conn* connection_of(gnutls_session_t session) {
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return reference ? reference->get_conn(reference) : nullptr;
}

// A server offers only its own values, so a ClientHello after which nothing is selected offered none of
// them, or no ALPN at all; TLS alone would let the latter through.
int require_alpn_after_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) == 0 && selected.size > 0) return 0;
    // Records the alert on the QUIC connection so it can be reported to the peer; this is skipped
    // when the session has no connection reference.
    if (ngtcp2_conn* connection = connection_of(session)) {
        ngtcp2_conn_set_tls_alert(connection, tls_alert_no_application_protocol);
    }
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::create(Role role, const TlsIdentity* identity,
                                                                               std::vector<std::string> alpn) {
    // Plain new because the constructor is private, which make_shared cannot reach. If a later
    // step fails, the config is dropped and the destructor frees only the handles already set,
    // since both start null.
    std::shared_ptr<TlsConfig> config(new TlsConfig(role, std::move(alpn)));
    if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    // A client leaves the credentials empty: it presents no certificate and loads no trust list to
    // verify against.
    if (role == Role::Server) {
        if (identity == nullptr) return std::unexpected(std::string("no certificate to present"));
        const auto certificate = identity->certificate_der();
        const auto key = identity->private_key_pkcs8();
        const gnutls_datum_t certificate_datum{const_cast<unsigned char*>(certificate.data()),
                                               static_cast<unsigned>(certificate.size())};
        const gnutls_datum_t key_datum{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
        if (int rv = gnutls_certificate_set_x509_key_mem2(config->credentials_, &certificate_datum, &key_datum,
                                                          GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
            rv < 0) {
            return std::unexpected(gnutls_text(rv));
        }
    }
    const char* error_position = nullptr;
    if (int rv = gnutls_priority_init(&config->priority_, priority_text, &error_position); rv < 0) {
        return std::unexpected(gnutls_text(rv));
    }
    return config;
}

TlsConfig::~TlsConfig() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Checks the parsed priority rather than its text. A negative count is a GnuTLS error, and a list
// lacking TLS 1.3 or AES-128-GCM fails with its own message.
std::expected<void, std::string> TlsConfig::check_quic_suitable() const {
    const unsigned* protocols = nullptr;
    const int protocol_count = gnutls_priority_protocol_list(priority_, &protocols);
    if (protocol_count < 0) return std::unexpected(gnutls_text(protocol_count));
    if (std::find(protocols, protocols + protocol_count, GNUTLS_TLS1_3) == protocols + protocol_count) {
        return std::unexpected(std::string("TLS 1.3 is not enabled"));
    }
    const unsigned* ciphers = nullptr;
    const int cipher_count = gnutls_priority_cipher_list(priority_, &ciphers);
    if (cipher_count < 0) return std::unexpected(gnutls_text(cipher_count));
    if (std::find(ciphers, ciphers + cipher_count, GNUTLS_CIPHER_AES_128_GCM) == ciphers + cipher_count) {
        return std::unexpected(std::string("no cipher suite usable for QUIC's initial packets"));
    }
    return {};
}

std::expected<gnutls_session_t, std::string> TlsConfig::new_session() const {
    // A server never sends session tickets on its own. Both roles skip EndOfEarlyData, which QUIC
    // does not carry.
    const unsigned flags = (role_ == Role::Server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                           GNUTLS_NO_END_OF_EARLY_DATA;
    gnutls_session_t session = nullptr;
    if (int rv = gnutls_init(&session, flags); rv < 0) return std::unexpected(gnutls_text(rv));
    // From here on, each failure must release the session, so each one returns through fail.
    auto fail = [&](std::string text) {
        gnutls_deinit(session);
        return std::unexpected(std::move(text));
    };
    if (int rv = gnutls_priority_set(session, priority_); rv < 0) return fail(gnutls_text(rv));
    const int configured = role_ == Role::Server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                                 : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (configured != 0) return fail("the TLS session could not be prepared for QUIC");
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_); rv < 0) {
        return fail(gnutls_text(rv));
    }
    if (!alpn_.empty()) {
        std::vector<gnutls_datum_t> protocols;
        for (const auto& value : alpn_) {
            protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(value.data())),
                                 static_cast<unsigned>(value.size())});
        }
        if (int rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
            rv < 0) {
            return fail(gnutls_text(rv));
        }
        // Only a server needs the hook: with ALPN configured, a ClientHello that leads to no
        // selection must end the handshake.
        if (role_ == Role::Server) {
            gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                               require_alpn_after_client_hello);
        }
    }
    // The client always asks for quic_server_name, the same DNS name generate_tls_identity writes
    // into its certificate.
    if (role_ == Role::Client) {
        if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, quic_server_name.data(), quic_server_name.size());
            rv < 0) {
            return fail(gnutls_text(rv));
        }
    }
    return session;
}

// With ALPN configured, nothing selected fails even when `selected` matches. For example, alpn_
// {"a"} with selected "a" and any_selected false gives false. With alpn_ empty, every outcome
// passes.
bool TlsConfig::accepts_alpn(std::string_view selected, bool any_selected) const {
    if (alpn_.empty()) return true;
    return any_selected && std::find(alpn_.begin(), alpn_.end(), selected) != alpn_.end();
}

}  // namespace brivel::transport
