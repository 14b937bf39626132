/*
 * Owns the endpoint's nonblocking UDP socket and the strand on which it reads, routes and sends
 * datagrams. A receive loop on the strand reads batches, splits coalesced segments and routes each
 * packet by destination connection ID. A packet with an unknown ID may start an incoming
 * connection, subject to limits, Retry tokens and version negotiation. Sends that find the socket
 * full queue the connection, which is woken through `resume_sending` once the socket is writable.
 * The socket closes only after the public handle is released and no connection is left.
 */
#include "quic_endpoint_core.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "brivel/transport/quic_settings.hpp"
#include "quic_clock.hpp"
#include "quic_connection_core.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

// Receive calls (each may bring many coalesced datagrams) per wake-up before others get a turn on the strand.
constexpr int receives_per_wakeup = 64;

// A view over the raw ID bytes, so lookups in `routes_` allocate nothing; `route` copies it into
// an owned key.
std::string_view cid_key(const std::uint8_t* data, std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

// Nothing to read, or no room to write (ENOBUFS: the kernel's buffers are full), for now: try again later.
bool no_room_now(int error) {
    // EWOULDBLOCK may equal EAGAIN; ENOBUFS is treated like a full buffer rather than a failure.
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

}  // namespace

std::expected<std::shared_ptr<EndpointCore>, IoError> EndpointCore::create(const asio::any_io_executor& executor,
                                                                           UdpSocketHandle socket) {
    int type = 0;
    socklen_t type_size = sizeof(type);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) {
        return std::unexpected(IoError::from_os(errno));
    }
    // A stream socket is refused with EPROTOTYPE, since the packets are read as datagrams.
    if (type != SOCK_DGRAM) return std::unexpected(IoError::from_os(EPROTOTYPE));
    auto local = socket.local_address();
    if (!local) return std::unexpected(std::move(local.error()));
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // Nonblocking is needed because `io_` reads until the socket reports EAGAIN, and the loop
    // waits for readiness between reads.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(IoError::from_os(errno));
    }

    // The constructor is private, so `make_shared` cannot reach it.
    std::shared_ptr<EndpointCore> core(new EndpointCore(executor, socket.get(), *local));
    boost::system::error_code error;
    // The asio socket is only used for readiness waits and closing; `io_` does the reads and
    // writes on the same descriptor.
    core->socket_.assign(local->protocol(), socket.get(), error);
    if (error) return std::unexpected(IoError::from(error));
    // Ownership passes only after `assign` succeeded; on an earlier return `socket` still holds
    // the descriptor.
    socket.release();
    return core;
}

EndpointCore::EndpointCore(const asio::any_io_executor& executor, int descriptor, asio::ip::udp::endpoint local)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      descriptor_(descriptor),
      local_address_(local),
      local_native_(local),
      io_(descriptor),
      incoming_event_(strand_),
      receive_buffer_(udp_receive_buffer_size) {
    // Per-endpoint random secrets: reset tokens and Retry tokens made by one endpoint do not
    // verify at another or after a restart.
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
    gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size());
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::set_configs(std::shared_ptr<const TlsConfig> server, std::shared_ptr<const TlsConfig> client) {
    server_config_ = std::move(server);
    client_config_ = std::move(client);
}

void EndpointCore::start() {
    // The captured `self` keeps the core alive for as long as the loop runs.
    asio::co_spawn(
        strand_, [self = shared_from_this()]() { return self->receive_loop(); }, asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop() {
    for (;;) {
        boost::system::error_code error;
        // Waits for readability only; once the socket is closed the wait fails and the loop ends.
        co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error || shut_down_) break;
        // At most 64 receive calls, then back to waiting, so other strand work gets a turn; unread
        // data makes the socket readable again at once.
        for (int round = 0; round < receives_per_wakeup && !shut_down_; ++round) {
            auto received = io_.receive(receive_buffer_);
            if (!received) {
                // Errors queued by earlier sends (an unreachable port) say nothing about this socket.
                if (no_room_now(received.error()) || received.error() == EBADF) break;
                continue;
            }
            // With segment size 1200 and 3000 bytes received, the packets are 1200, 1200 and 600
            // bytes; the max keeps the step above zero.
            const std::size_t segment = std::max<std::size_t>(received->segment_size, 1);
            // One timestamp serves every packet of the batch.
            const ngtcp2_tstamp now = quic_now();
            for (std::size_t offset = 0; offset < received->size; offset += segment) {
                handle_datagram(received->from,
                                std::span(receive_buffer_.data() + offset, std::min(segment, received->size - offset)),
                                now);
            }
        }
    }
}

void EndpointCore::handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> datagram,
                                   ngtcp2_tstamp now) {
    ngtcp2_version_cid ids{};
    // The ID length is passed because short headers do not carry it.
    const int rv = ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), endpoint_cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(from, datagram, ids);
        return;
    }
    if (rv != 0) return;  // not a QUIC packet, such as a hole-punching datagram
    // Both the IDs from `issue_cid` and those from `route` are found here.
    if (auto route = routes_.find(cid_key(ids.dcid, ids.dcidlen)); route != routes_.end()) {
        // The connection keeps itself alive while it handles the packet, even if that ends it.
        route->second->on_packet(from, datagram, now);
        return;
    }
    if (ids.version == 0) return;  // a short-header packet of a connection we do not know
    accept_initial(from, datagram, ids);
}

void EndpointCore::accept_initial(const SocketAddress& from, std::span<const std::uint8_t> datagram,
                                  const ngtcp2_version_cid& ids) {
    // Without a server configuration, or after `stop_accepting`, unknown Initials are dropped
    // silently.
    if (!accepting_ || !server_config_) return;
    // Only QUIC version 1 is spoken, although the library would also take drafts.
    if (ids.version != NGTCP2_PROTO_VER_V1) {
        send_version_negotiation(from, datagram, ids);
        return;
    }
    ngtcp2_pkt_hd header{};
    // `ngtcp2_accept` rejects packets that cannot start a connection.
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return;
    // Up to 8 connections wait to be accepted and up to 32 handshakes run; anything beyond that is
    // dropped, not refused.
    if (incoming_.size() >= max_waiting_connections) return;
    const auto [handshakes, unvalidated] = incoming_handshakes();
    if (handshakes >= max_incoming_handshakes) return;

    // A token is only ever one of our Retry tokens; one that does not verify (forged, stale, or from another
    // address) gets no connection.
    std::optional<ngtcp2_cid> original_dcid;
    if (header.token.len > 0) {
        if (header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return;
        ngtcp2_cid odcid{};
        // Verification binds the token to the sender's address, the version and the destination
        // ID, for up to 10 seconds, and recovers the ID of the client's first Initial.
        if (ngtcp2_crypto_verify_retry_token(&odcid, header.token.base, header.token.len, retry_secret_.data(),
                                             retry_secret_.size(), header.version, from.get(), from.size(),
                                             &header.dcid, std::chrono::nanoseconds(retry_token_life).count(),
                                             quic_now()) != 0) {
            return;
        }
        original_dcid = odcid;
    } else if (unvalidated >= max_unvalidated_handshakes) {
        send_retry(from, header);
        return;
    }

    auto connection = std::make_shared<ConnectionCore>(shared_from_this(), ConnectionCore::Role::Server, from);
    if (!connection->start_server(header, original_dcid ? &*original_dcid : nullptr)) {
        // The connection is not in `connections_` yet, so this only drops routes its failed start
        // may have made.
        forget(connection.get());
        return;
    }
    // Registered before its first packet is processed, so `forget` can find it if that packet
    // already ends it.
    connections_[connection.get()] = connection;
    note_connections_held();
    // The Initial that created the connection is its first packet.
    connection->on_packet(from, datagram, quic_now());
    incoming_.push_back(std::move(connection));
    // Wakes a waiting `next_incoming`.
    incoming_event_.notify();
}

std::pair<std::size_t, std::size_t> EndpointCore::incoming_handshakes() const {
    std::size_t all = 0;
    std::size_t unvalidated = 0;
    for (const auto& [key, connection] : connections_) {
        // Only server connections still in their handshake and not ended are counted.
        if (!connection->incoming_handshake()) continue;
        ++all;
        if (!connection->address_validated()) ++unvalidated;
    }
    return {all, unvalidated};
}

void EndpointCore::send_retry(const SocketAddress& from, const ngtcp2_pkt_hd& header) {
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = endpoint_cid_length;
    // Without a random ID there is no Retry; the client sends its Initial again.
    if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) return;
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize token_length =
        ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(), header.version,
                                           from.get(), from.size(), &retry_scid, &header.dcid, quic_now());
    if (token_length < 0) return;
    std::array<std::uint8_t, 256> packet{};
    const ngtcp2_ssize written =
        ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retry_scid, &header.dcid,
                                  token.data(), static_cast<std::size_t>(token_length));
    // Best effort, like the version negotiation: a Retry that is lost costs the client one more Initial.
    if (written > 0) {
        (void)io_.send(from, std::span(packet.data(), static_cast<std::size_t>(written)),
                       static_cast<std::size_t>(written));
    }
}

void EndpointCore::send_version_negotiation(const SocketAddress& from, std::span<const std::uint8_t> datagram,
                                            const ngtcp2_version_cid& ids) {
    // Only a datagram as large as a client's first flight earns an answer.
    if (!accepting_ || datagram.size() < quic_datagram_size) return;
    std::array<std::uint8_t, 256> packet{};
    std::uint8_t unused = 0;
    // Random bits for the packet's unused field.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The IDs swap places: the sender's source ID becomes the destination.
    const auto written = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, ids.scid,
                                                              ids.scidlen, ids.dcid, ids.dcidlen, versions, 1);
    if (written > 0) {
        // Best effort: an answer that cannot be sent is one lost on the way, and the client tries again.
        (void)io_.send(from, std::span(packet.data(), static_cast<std::size_t>(written)),
                       static_cast<std::size_t>(written));
    }
}

bool EndpointCore::issue_cid(ngtcp2_cid& cid, std::uint8_t* token, std::size_t length,
                             const std::shared_ptr<ConnectionCore>& connection) {
    cid.datalen = length;
    // The reset token is derived from `reset_secret_` and the ID, so it can be recomputed without
    // storing it.
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid.data, length) != 0) return false;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0) {
        return false;
    }
    route(cid, connection);
    return true;
}

void EndpointCore::route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& connection) {
    // An ID already present is pointed at the new connection.
    routes_[std::string(cid_key(cid.data, cid.datalen))] = connection;
}

void EndpointCore::unroute(const ngtcp2_cid& cid) {
    if (auto route = routes_.find(cid_key(cid.data, cid.datalen)); route != routes_.end()) routes_.erase(route);
}

void EndpointCore::forget(const ConnectionCore* connection) {
    // Connections hold the endpoint; erasing the last one could otherwise destroy `this` before
    // the function returns.
    const auto self = shared_from_this();
    std::erase_if(routes_, [connection](const auto& entry) { return entry.second.get() == connection; });
    connections_.erase(connection);
    note_connections_held();
    shut_down_if_unused();
}

void EndpointCore::adopt(const std::shared_ptr<ConnectionCore>& connection) {
    connections_[connection.get()] = connection;
    note_connections_held();
}

bool EndpointCore::send(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment_size,
                        const std::shared_ptr<ConnectionCore>& connection) {
    // After shutdown, sends report success so that no connection waits for writability.
    if (shut_down_) return true;
    auto sent = io_.send(to, data, segment_size);
    // Other errors count the datagrams as lost, and QUIC recovery resends them.
    if (sent || !no_room_now(sent.error())) return true;  // other errors: the datagrams count as lost
    if (!connection) return true;
    waiting_to_send_.push_back(connection);
    wait_writable();
    return false;
}

void EndpointCore::wait_writable() {
    // One outstanding wait serves every connection in `waiting_to_send_`.
    if (waiting_writable_) return;
    waiting_writable_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write,
                       asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
                           self->waiting_writable_ = false;
                           // Moved out first: `resume_sending` may send, hit a full socket again
                           // and queue itself for a new wait.
                           auto waiting = std::move(self->waiting_to_send_);
                           self->waiting_to_send_.clear();
                           // A failed wait, such as after the socket closed, drops the waiters
                           // without resuming them.
                           if (error) return;
                           for (const auto& entry : waiting) {
                               // Connections that were destroyed meanwhile are skipped.
                               if (auto connection = entry.lock()) connection->resume_sending();
                           }
                       }));
}

asio::awaitable<std::shared_ptr<ConnectionCore>> EndpointCore::next_incoming() {
    for (;;) {
        // Rechecked after every wake-up, since the wake-up may come from `stop_accepting` or
        // another taker may have emptied the queue.
        if (!incoming_.empty()) {
            auto connection = std::move(incoming_.front());
            incoming_.pop_front();
            co_return connection;
        }
        if (!accepting_) co_return nullptr;
        co_await incoming_event_.wait();
    }
}

void EndpointCore::stop_accepting() {
    // Abandoned connections may be forgotten, which could release the last reference to the
    // endpoint.
    const auto self = shared_from_this();
    accepting_ = false;
    auto queued = std::move(incoming_);
    incoming_.clear();
    // Connections that arrived but were never taken are closed.
    for (const auto& connection : queued) connection->abandon();
    // Wakes waiting takers, which now get nullptr.
    incoming_event_.notify();
}

void EndpointCore::release_handle() {
    handle_released_ = true;
    stop_accepting();
    // With no connection left, the socket closes at once; otherwise the last `forget` closes it.
    shut_down_if_unused();
}

void EndpointCore::shut_down_if_unused() {
    // Runs at most once, and only after the handle is gone and the last connection is forgotten.
    if (!handle_released_ || !connections_.empty() || shut_down_) return;
    shut_down_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace brivel::transport
