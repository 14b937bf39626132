/*
 * Builds the public QUIC endpoint on top of an EndpointCore and translates its results into
 * TransportError values. `create` checks the server and client TLS configurations, hands both to
 * the core and starts its packet processing. The operations (`accept`, `connect`,
 * `stop_accepting`, the destructor) reach the core by running or posting work on its strand.
 * `connect` checks and rewrites the remote address there, then starts a client ConnectionCore.
 * Only `local_address`, `duplicate_socket` and `connections_held` read the core directly.
 */
#include "brivel/transport/quic_endpoint.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brivel/async/run_on.hpp"
#include "quic_connection_core.hpp"
#include "quic_endpoint_core.hpp"
#include "tls_config.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view certificate_generation_failed = "certificate generation failed: {}";
constexpr std::string_view tls_server_config_failed = "TLS server config failed: {}";
constexpr std::string_view quic_server_config_failed = "QUIC server config failed: {}";
constexpr std::string_view endpoint_new_failed = "Endpoint::new failed: {}";
constexpr std::string_view quic_client_config_failed = "QUIC client config failed: {}";

constexpr std::string_view endpoint_stopping = "endpoint stopping";
constexpr std::string_view invalid_remote_address = "invalid remote address: {}";

// `phrase` has one placeholder, which receives `cause`; the message travels as the Endpoint kind
// of TransportError.
TransportError setup_failed(fmt::format_string<const std::string&> phrase, const std::string& cause) {
    return TransportError::Endpoint{fmt::format(phrase, cause)};
}

}  // namespace

std::expected<std::shared_ptr<QuicEndpoint>, TransportError> QuicEndpoint::create(const asio::any_io_executor& executor,
                                                                                  UdpSocketHandle socket,
                                                                                  const TlsIdentity& identity,
                                                                                  const QuicEndpointOptions& options) {
    auto server = TlsConfig::create(TlsConfig::Role::Server, &identity, options.alpn);
    if (!server) return std::unexpected(setup_failed(tls_server_config_failed, server.error()));
    if (auto suitable = (*server)->check_quic_suitable(); !suitable) {
        return std::unexpected(setup_failed(quic_server_config_failed, suitable.error()));
    }
    auto core = EndpointCore::create(executor, std::move(socket));
    if (!core) return std::unexpected(setup_failed(endpoint_new_failed, core.error().display()));
    // From here on, an early return drops `endpoint`, whose destructor posts the core's release to
    // its strand, and there the socket closes because no connection exists yet.
    auto endpoint = std::make_shared<QuicEndpoint>(*core, executor);

    auto client = TlsConfig::create(TlsConfig::Role::Client, nullptr, options.alpn);
    if (!client) return std::unexpected(setup_failed(quic_client_config_failed, client.error()));
    if (auto suitable = (*client)->check_quic_suitable(); !suitable) {
        return std::unexpected(setup_failed(quic_client_config_failed, suitable.error()));
    }
    (*core)->set_configs(std::move(*server), std::move(*client));
    (*core)->start();
    return endpoint;
}

std::expected<MadeEndpoint, TransportError> make_endpoint(const asio::any_io_executor& executor,
                                                          UdpSocketHandle socket) {
    auto identity = generate_tls_identity();
    if (!identity) return std::unexpected(setup_failed(certificate_generation_failed, identity.error()));
    auto endpoint = QuicEndpoint::create(executor, std::move(socket), *identity);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    // The generated certificate's DER is returned with the endpoint, because the identity itself
    // goes out of scope here.
    return MadeEndpoint{std::move(*endpoint), identity->certificate_der()};
}

QuicEndpoint::~QuicEndpoint() {
    auto& strand = core_->strand();
    // `core_` is moved into the posted task, so the core lives until `release_handle` has run on
    // the strand, whichever thread destroys the handle.
    asio::post(strand, [core = std::move(core_)] { core->release_handle(); });
}

asio::ip::udp::endpoint QuicEndpoint::local_address() const {
    return core_->local_address();
}

std::expected<UdpSocketHandle, IoError> QuicEndpoint::duplicate_socket() const {
    return UdpSocketHandle::duplicate_of(core_->descriptor());
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicEndpoint::accept() {
    auto core = core_;
    // The wait happens on the strand; a null connection means the endpoint no longer accepts, and
    // the caller gets nullptr.
    auto operation = async::run_on(core->strand(), [core] { return core->next_incoming(); });
    auto connection = co_await std::move(operation);
    if (!connection) co_return nullptr;
    co_return std::make_shared<QuicConnection>(std::move(connection));
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> QuicEndpoint::connect(
    asio::ip::udp::endpoint remote) {
    auto core = core_;
    auto operation = async::run_on(
        core->strand(),
        [core, remote]() -> asio::awaitable<std::expected<std::shared_ptr<ConnectionCore>, std::string>> {
            if (core->stopped()) co_return std::unexpected(std::string(endpoint_stopping));
            // An IPv6 peer cannot be reached from an IPv4 socket; the opposite case is handled by
            // mapping below.
            const bool family_mismatch = remote.address().is_v6() && core->local_address().address().is_v4();
            if (remote.port() == 0 || remote.address().is_unspecified() || family_mismatch) {
                co_return std::unexpected(fmt::format(invalid_remote_address, fmt::streamed(remote)));
            }
            // An IPv4 address on an IPv6 socket travels as an IPv4-mapped address.
            auto destination = remote;
            if (remote.address().is_v4() && core->local_address().address().is_v6()) {
                destination = asio::ip::udp::endpoint(
                    asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
            }
            auto connection =
                std::make_shared<ConnectionCore>(core, ConnectionCore::Role::Client, SocketAddress(destination));
            // A connection that fails to start was never adopted, so the endpoint neither routes
            // nor counts it.
            if (auto begun = connection->start_client(); !begun) co_return std::unexpected(std::move(begun.error()));
            // Adopted before the flush, so the endpoint counts it and the socket stays open while
            // its packets are sent.
            core->adopt(connection);
            // Sends the client's first packets now; the handshake itself is awaited through the
            // returned connection.
            connection->flush();
            co_return connection;
        });
    auto started = co_await std::move(operation);
    // Every error from the strand, whether stopping, a bad address or a library failure, arrives
    // as text inside a QuicConnectError.
    if (!started) co_return std::unexpected(TransportError::Ruzuror{QuicConnectError{std::move(started.error())}});
    co_return std::make_shared<QuicConnection>(std::move(*started));
}

void QuicEndpoint::stop_accepting() {
    // Only posted: when this returns, the core may still be accepting connections.
    asio::post(core_->strand(), [core = core_] { core->stop_accepting(); });
}

std::size_t QuicEndpoint::connections_held() const {
    return core_->connections_held();
}

}  // namespace brivel::transport
