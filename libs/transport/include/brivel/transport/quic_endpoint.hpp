// A QUIC endpoint on one UDP socket that serves both roles: it accepts connections (the receiving PC) and
// opens them (the connecting PC), with this program's TLS identity, ALPN value and transport settings. It
// runs its packet processing as a task on the given executor and lives while its handle or any of its
// connections lives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/io_error.hpp"
#include "brivel/transport/quic_connection.hpp"
#include "brivel/transport/quic_settings.hpp"
#include "brivel/transport/tls_identity.hpp"
#include "brivel/transport/transport_error.hpp"
#include "brivel/transport/udp_socket.hpp"

namespace brivel::transport {

class EndpointCore;

struct QuicEndpointOptions {
    // The ALPN values offered and accepted in both roles. This program always uses exactly `alpn_protocol`;
    // tests build foreign peers with other values.
    std::vector<std::string> alpn{std::string(alpn_protocol)};
};

class QuicEndpoint {
public:
    // Takes over `socket` (bound, UDP) and presents `identity`. Errors are `TransportError::Endpoint` with
    // "TLS server config failed: {}", "QUIC server config failed: {}", "Endpoint::new failed: {}" or
    // "QUIC client config failed: {}"; the socket is closed on failure.
    [[nodiscard]] static std::expected<std::shared_ptr<QuicEndpoint>, TransportError> create(
        const boost::asio::any_io_executor& executor, UdpSocketHandle socket, const TlsIdentity& identity,
        const QuicEndpointOptions& options = {});

    QuicEndpoint(std::shared_ptr<EndpointCore> core, boost::asio::any_io_executor executor)
        : core_(std::move(core)), executor_(std::move(executor)) {}
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;
    ~QuicEndpoint();

    boost::asio::ip::udp::endpoint local_address() const;
    // The executor the endpoint was built on, for tasks that belong with it.
    const boost::asio::any_io_executor& executor() const { return executor_; }
    // A second handle on the endpoint's socket, for sending from the same address and port.
    [[nodiscard]] std::expected<UdpSocketHandle, IoError> duplicate_socket() const;

    // The next incoming connection, its handshake under way; nullptr once the endpoint accepts no more.
    boost::asio::awaitable<std::shared_ptr<QuicConnection>> accept();
    // Starts a connection to `remote` with the server name `quic_server_name`, without waiting for its
    // handshake. `Ruzuror` when the attempt cannot even start (a zero port, an unspecified address, an address
    // of the other family, a stopped endpoint).
    boost::asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> connect(
        boost::asio::ip::udp::endpoint remote);
    // Accepts no more connections; those not yet accepted are closed. Open connections go on.
    void stop_accepting();
    // How many connections the endpoint holds in any state (in handshake, waiting to be accepted, open or
    // closing). Incoming ones are bounded however many Initials arrive.
    std::size_t connections_held() const;

private:
    std::shared_ptr<EndpointCore> core_;
    boost::asio::any_io_executor executor_;
};

struct MadeEndpoint {
    std::shared_ptr<QuicEndpoint> endpoint;
    // The certificate the endpoint presents, byte for byte what a connecting peer receives.
    std::vector<std::uint8_t> certificate_der;
};

// A fresh TLS identity ("certificate generation failed: {}" when that fails) and an endpoint on `socket`
// presenting it.
[[nodiscard]] std::expected<MadeEndpoint, TransportError> make_endpoint(const boost::asio::any_io_executor& executor,
                                                                        UdpSocketHandle socket);

}  // namespace brivel::transport
