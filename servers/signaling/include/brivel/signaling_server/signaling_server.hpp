// The signaling server: a WebSocket endpoint at "/ws", over TLS or plain, that registers PCs under 9-digit
// IDs, answers which of them are online and carries the set-up of sessions between two PCs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brivel/server_shared/relay_token.hpp"
#include "brivel/signaling_server/server_limits.hpp"

namespace brivel::signaling_server {

// The certificate chain and private key of a TLS endpoint, as PEM files.
struct TlsFiles {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
};

struct ServerOptions {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 0};
    std::optional<TlsFiles> tls;  // none: plain "ws"
    std::string relays;           // the relay list text handed to both PCs of every session
    // The key shared with the relays: with it, relay tokens carry an expiry and a MAC that the relays check;
    // without it, tokens are random and only an open relay takes them.
    std::optional<server_shared::RelayTokenKey> relay_token_key;
    ServerLimits limits;
};

class SignalingServer {
public:
    virtual ~SignalingServer() = default;

    // Loads the TLS files and binds the listening socket; the error says which step failed and why.
    [[nodiscard]] static std::expected<std::shared_ptr<SignalingServer>, std::string> bind(
        boost::asio::any_io_executor executor, ServerOptions options);

    virtual boost::asio::ip::tcp::endpoint local_address() const = 0;
    virtual bool secure() const = 0;
    // Starts accepting connections.
    virtual void start() = 0;
    // Stops accepting and closes every connection.
    virtual void stop() = 0;

    virtual std::size_t connection_count() const = 0;
    virtual std::size_t registered_count() const = 0;
};

}  // namespace brivel::signaling_server
