/*
 * Builds and runs the signaling listener. bind loads the optional TLS files, constructs a Server
 * and opens its listening socket before returning it, so a failure in either step comes back as
 * text and no server is returned. start spawns an accept coroutine on the acceptor's strand. Each
 * accepted socket is admitted by a shared connection tally, given its own strand, and wrapped in a
 * ServerConnection that shares the hub, the limits and one outgoing byte budget with every other
 * connection. Connections are tracked as weak pointers, so stop can close those still alive
 * without keeping ended ones in memory.
 */
#include "brivel/signaling_server/signaling_server.hpp"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling_server/connection_tally.hpp"
#include "log_target.hpp"
#include "server_connection.hpp"
#include "signaling_hub.hpp"

namespace brivel::signaling_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Overwrites the storage of a value-initialized T with OpenSSL random bytes, so T must be a plain
// type whose every byte pattern is valid. If the random source fails, the process aborts instead
// of returning an ID or token that is not random.
template <typename T>
T random_value() {
    T value{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        log::error(log_target, "the system's random source failed");
        std::abort();
    }
    return value;
}

// A token the relays holding `key` accept until it expires, or 16 random bytes without a key.
signaling::RelayToken new_relay_token(const std::optional<server_shared::RelayTokenKey>& key) {
    if (!key) return random_value<signaling::RelayToken>();
    // The expiry is an absolute Unix time in seconds, now plus the relay token lifetime, narrowed
    // to 32 bits. Four fresh random bytes go into the token with it.
    const auto expiry = server_shared::unix_seconds_now() + server_shared::relay_token_lifetime.count();
    return server_shared::make_relay_token(*key, static_cast<std::uint32_t>(expiry),
                                           random_value<std::array<std::uint8_t, 4>>());
}

// Returns a shared server context, or the text of the first certificate or key failure, which
// names the file's path.
[[nodiscard]] std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls(const TlsFiles& files) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code error;
    // Only TLS 1.2 and later remain enabled: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         error);
    context->use_certificate_chain_file(files.certificate_chain.string(), error);
    if (error) {
        return std::unexpected(
            fmt::format("cannot load the certificate {}: {}", files.certificate_chain.string(), error.message()));
    }
    context->use_private_key_file(files.private_key.string(), asio::ssl::context::pem, error);
    if (error) {
        return std::unexpected(fmt::format("cannot load the key {}: {}", files.private_key.string(), error.message()));
    }
    return context;
}

class Server final : public SignalingServer, public std::enable_shared_from_this<Server> {
public:
    // The acceptor gets its own strand, so accept_loop and the close that stop posts run one at a
    // time. The hub receives its IDs and relay tokens through callbacks that draw on random_value.
    // hub_, tally_ and budget_ read options_ while they are built, which only works because
    // options_ is declared above them.
    Server(asio::any_io_executor executor, ServerOptions options, std::shared_ptr<asio::ssl::context> tls)
        : executor_(executor),
          options_(std::move(options)),
          tls_(std::move(tls)),
          acceptor_(asio::make_strand(executor)),
          hub_(std::make_shared<SignalingHub>(HubSettings{
              .relays = options_.relays,
              .limits = options_.limits,
              .random_id = [] { return random_value<std::uint64_t>(); },
              .random_token = [key = options_.relay_token_key] { return new_relay_token(key); },
          })) {}

    // Opens, sets reuse_address, binds and listens in that order, skipping each later step once
    // one has failed. The local endpoint is read afterwards, so binding to port 0 reports the port
    // the system actually picked.
    [[nodiscard]] std::expected<void, std::string> listen() {
        error_code error;
        acceptor_.open(options_.listen.protocol(), error);
        if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_.bind(options_.listen, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) return std::unexpected(fmt::format("cannot listen: {}", error.message()));
        local_ = acceptor_.local_endpoint(error);
        return {};
    }

    tcp::endpoint local_address() const override { return local_; }
    bool secure() const override { return tls_ != nullptr; }
    std::size_t connection_count() const override { return tally_->total(); }
    std::size_t registered_count() const override { return hub_->registered_count(); }

    // Needs the Server to be owned by a shared_ptr. The coroutine holds that pointer, which keeps
    // the server alive for as long as it keeps accepting.
    void start() override { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    // The close is posted to the acceptor's strand because accept_loop uses the acceptor there.
    // Closing makes the pending async_accept end with operation_aborted. Live connections are
    // closed under the list's mutex, and the list is then emptied.
    void stop() override {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor_.close(ignored);
        });
        std::lock_guard lock(connections_mutex_);
        for (auto& weak : connections_) {
            if (auto connection = weak.lock()) connection->close();
        }
        connections_.clear();
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        for (;;) {
            error_code error;
            tcp::socket socket = co_await self->acceptor_.async_accept(
                asio::make_strand(self->executor_), asio::redirect_error(asio::use_awaitable, error));
            // The is_open check also ends the loop when the close arrives between two accepts and
            // the error therefore is not operation_aborted.
            if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
            if (error) {
                // Out of descriptors and the like: wait a little instead of spinning.
                log::warn(log_target, "accept failed", {log::shown("error", error.message())});
                asio::steady_timer pause(self->executor_, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
                continue;
            }
            // If the peer's address cannot be read, admission stays null. A null admission,
            // whether the tally refused it or no address was read, closes the socket and the loop
            // accepts the next one.
            auto remote = socket.remote_endpoint(error);
            auto admission = error ? nullptr : self->tally_->admit(remote.address());
            if (!admission) {
                error_code ignored;
                socket.close(ignored);
                continue;
            }
            // Events are small and answer requests; they should leave at once, not wait for more to come.
            socket.set_option(tcp::no_delay(true), error);
            // Each connection runs on the strand created for it in async_accept, and it takes the
            // admission with it.
            auto connection = ServerConnection::create(std::move(socket), self->tls_, self->hub_, self->options_.limits,
                                                       std::move(admission), self->budget_);
            // The connection is tracked before it starts, so a stop that follows at once can still
            // reach it.
            self->track(connection);
            connection->start();
        }
    }

    // A sweep runs on every 1024th call since the last one and drops expired entries before the
    // new one is added. Between sweeps the list can therefore hold at most 1023 dead entries.
    void track(const std::shared_ptr<ServerConnection>& connection) {
        std::lock_guard lock(connections_mutex_);
        if (++tracked_since_sweep_ >= 1024) {
            connections_.remove_if([](const auto& weak) { return weak.expired(); });
            tracked_since_sweep_ = 0;
        }
        connections_.push_back(connection);
    }

    asio::any_io_executor executor_;
    ServerOptions options_;
    std::shared_ptr<asio::ssl::context> tls_;
    tcp::acceptor acceptor_;
    tcp::endpoint local_;
    std::shared_ptr<SignalingHub> hub_;
    std::shared_ptr<ConnectionTally> tally_ =
        std::make_shared<ConnectionTally>(options_.limits.max_connections, options_.limits.max_connections_per_address);
    std::shared_ptr<OutgoingBudget> budget_ = std::make_shared<OutgoingBudget>(options_.limits.max_queued_bytes_total);
    std::mutex connections_mutex_;
    // Weak pointers, so this list never keeps a connection alive by itself.
    std::list<std::weak_ptr<ServerConnection>> connections_;
    std::size_t tracked_since_sweep_ = 0;
};

}  // namespace

// TLS is loaded only when options.tls is set; secure() later reports whether a context was loaded.
std::expected<std::shared_ptr<SignalingServer>, std::string> SignalingServer::bind(asio::any_io_executor executor,
                                                                                   ServerOptions options) {
    std::shared_ptr<asio::ssl::context> tls;
    if (options.tls) {
        auto loaded = load_tls(*options.tls);
        if (!loaded) return std::unexpected(loaded.error());
        tls = std::move(*loaded);
    }
    auto server = std::make_shared<Server>(executor, std::move(options), std::move(tls));
    if (auto listening = server->listen(); !listening) return std::unexpected(listening.error());
    return server;
}

}  // namespace brivel::signaling_server
