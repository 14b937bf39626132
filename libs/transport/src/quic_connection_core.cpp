#include "quic_connection_core.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "brivel/transport/quic_settings.hpp"
#include "quic_clock.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

constexpr std::size_t max_send_pieces = 8;
constexpr std::size_t client_initial_dcid_length = 18;
constexpr std::string_view stream_finished_text = "stream already finished";

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

std::uint64_t nanoseconds(std::chrono::nanoseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

std::string tls_alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

// How a connection ended when the peer closed it.
ConnectionEnd end_by_peer(const ngtcp2_connection_close_error& error) {
    std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    switch (error.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return {ConnectionEnd::Kind::ClosedByPeer, error.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
            if (reason.empty() && (error.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) {
                reason = tls_alert_text(static_cast<std::uint8_t>(error.error_code & 0xff));
            } else if (reason.empty()) {
                reason = fmt::format("transport error {:#x}", error.error_code);
            }
            return {ConnectionEnd::Kind::ClosedByPeer, error.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
            return {ConnectionEnd::Kind::Lost, 0, "the peer supports no common QUIC version"};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return {ConnectionEnd::Kind::TimedOut, 0, {}};
    }
    return {ConnectionEnd::Kind::Lost, error.error_code, std::move(reason)};
}

}  // namespace

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Role role, const SocketAddress& remote)
    : endpoint_(std::move(endpoint)),
      role_(role),
      remote_(remote),
      remote_endpoint_(remote.to_endpoint().value_or(asio::ip::udp::endpoint())),
      tls_config_(role == Role::Client ? endpoint_->client_config() : endpoint_->server_config()),
      state_event_(endpoint_->strand()),
      readable_event_(endpoint_->strand()),
      writable_event_(endpoint_->strand()),
      timer_(endpoint_->strand()),
      outbox_(udp_batch_max_segments * quic_datagram_size),
      outbox_destination_(remote) {
    conn_ref_.get_conn = &ConnectionCore::connection_of;
    conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
    // The QUIC library refers to stream data and to the TLS session until it is deleted.
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

ngtcp2_conn* ConnectionCore::connection_of(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<ConnectionCore*>(reference->user_data)->conn_;
}

ngtcp2_callbacks ConnectionCore::callbacks(Role role) {
    ngtcp2_callbacks callbacks{};
    if (role == Role::Client) {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = &ConnectionCore::on_handshake_completed;
    callbacks.recv_stream_data = &ConnectionCore::on_recv_stream_data;
    callbacks.acked_stream_data_offset = &ConnectionCore::on_acked_stream_data;
    callbacks.stream_open = &ConnectionCore::on_stream_open;
    callbacks.stream_reset = &ConnectionCore::on_stream_reset;
    callbacks.stream_stop_sending = &ConnectionCore::on_stream_stop_sending;
    callbacks.extend_max_local_streams_bidi = &ConnectionCore::on_extend_max_local_streams_bidi;
    callbacks.rand = &ConnectionCore::on_rand;
    callbacks.get_new_connection_id = &ConnectionCore::on_get_new_connection_id;
    callbacks.remove_connection_id = &ConnectionCore::on_remove_connection_id;
    callbacks.recv_stateless_reset = &ConnectionCore::on_recv_stateless_reset;
    return callbacks;
}

std::expected<void, std::string> ConnectionCore::create_tls_session() {
    auto session = tls_config_->new_session();
    if (!session) return std::unexpected(std::move(session.error()));
    tls_ = *session;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    return {};
}

void ConnectionCore::apply_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_now();
    settings.max_tx_udp_payload_size = quic_datagram_size;
    settings.no_pmtud = 1;
    // Attempts are bounded by their callers and by the idle time-out.
    settings.handshake_timeout = UINT64_MAX;

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = quic_stream_receive_window;
    params.initial_max_stream_data_bidi_remote = quic_stream_receive_window;
    params.initial_max_stream_data_uni = quic_stream_receive_window;
    params.initial_max_data = quic_connection_receive_window;
    params.initial_max_streams_bidi = quic_max_concurrent_streams;
    params.initial_max_streams_uni = quic_max_concurrent_streams;
    params.max_idle_timeout = nanoseconds(quic_idle_timeout);
}

ngtcp2_path ConnectionCore::path_from(const SocketAddress& remote) const {
    const auto& local = endpoint_->local_socket_address();
    return {{const_cast<sockaddr*>(local.get()), local.size()}, {const_cast<sockaddr*>(remote.get()), remote.size()},
            nullptr};
}

void ConnectionCore::attach_tls() {
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, nanoseconds(quic_keep_alive_interval));
}

std::expected<void, std::string> ConnectionCore::start_client() {
    if (auto session = create_tls_session(); !session) return session;
    ngtcp2_cid dcid{};
    dcid.datalen = client_initial_dcid_length;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    first_scid_.datalen = endpoint_cid_length;
    gnutls_rnd(GNUTLS_RND_NONCE, first_scid_.data, first_scid_.datalen);

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    apply_settings(settings, params);
    const ngtcp2_path path = path_from(remote_);
    const ngtcp2_callbacks handlers = callbacks(role_);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &first_scid_, &path, NGTCP2_PROTO_VER_V1, &handlers, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    attach_tls();
    endpoint_->route(first_scid_, shared_from_this());
    return {};
}

std::expected<void, std::string> ConnectionCore::start_server(const ngtcp2_pkt_hd& initial) {
    if (auto session = create_tls_session(); !session) return session;
    first_scid_.datalen = endpoint_cid_length;
    gnutls_rnd(GNUTLS_RND_NONCE, first_scid_.data, first_scid_.datalen);

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    apply_settings(settings, params);
    params.original_dcid = initial.dcid;
    params.stateless_reset_token_present = 1;
    const auto& secret = endpoint_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &first_scid_) != 0) {
        return std::unexpected(std::string("stateless reset token could not be made"));
    }
    const ngtcp2_path path = path_from(remote_);
    const ngtcp2_callbacks handlers = callbacks(role_);
    if (int rv = ngtcp2_conn_server_new(&conn_, &initial.scid, &first_scid_, &path, initial.version, &handlers,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    attach_tls();
    const auto self = shared_from_this();
    endpoint_->route(first_scid_, self);
    endpoint_->route(initial.dcid, self);
    return {};
}

// Callbacks of the QUIC library. They run inside its calls, on the strand.

int ConnectionCore::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnectionCore* core = core_of(user_data);
    gnutls_datum_t selected{};
    const bool any_selected = gnutls_alpn_get_selected_protocol(core->tls_, &selected) == 0;
    const std::string_view protocol(reinterpret_cast<const char*>(selected.data), any_selected ? selected.size : 0);
    if (!core->tls_config_->accepts_alpn(protocol, any_selected)) {
        core->alpn_refused_ = true;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    unsigned count = 0;
    if (const gnutls_datum_t* chain = gnutls_certificate_get_peers(core->tls_, &count); chain && count > 0) {
        core->peer_certificate_.emplace(chain[0].data, chain[0].data + chain[0].size);
    }
    core->handshake_done_ = true;
    core->state_event_.notify();
    return 0;
}

int ConnectionCore::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    ConnectionCore* core = core_of(user_data);
    Stream& stream = core->stream_state(stream_id);
    stream.recv.append({data, length});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.finished_by_peer = true;
    core->readable_event_.notify();
    return 0;
}

int ConnectionCore::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                         std::uint64_t length, void* user_data, void*) {
    ConnectionCore* core = core_of(user_data);
    if (Stream* stream = core->find_stream(stream_id)) {
        const std::uint64_t before = stream->send.buffered();
        stream->send.acknowledge_until(offset + length);
        core->buffered_total_ -= before - stream->send.buffered();
        core->writable_event_.notify();
    }
    return 0;
}

int ConnectionCore::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    ConnectionCore* core = core_of(user_data);
    core->stream_state(stream_id);
    if (ngtcp2_is_bidi_stream(stream_id)) {
        core->incoming_streams_.push_back(stream_id);
        core->state_event_.notify();
    }
    return 0;
}

int ConnectionCore::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                                    void* user_data, void*) {
    ConnectionCore* core = core_of(user_data);
    core->stream_state(stream_id).reset_by_peer = code;
    core->readable_event_.notify();
    return 0;
}

int ConnectionCore::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data,
                                           void*) {
    ConnectionCore* core = core_of(user_data);
    core->stream_state(stream_id).stopped_by_peer = code;
    core->writable_event_.notify();
    return 0;
}

int ConnectionCore::on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core_of(user_data)->state_event_.notify();
    return 0;
}

void ConnectionCore::on_rand(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, destination, length);
}

int ConnectionCore::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void* user_data) {
    ConnectionCore* core = core_of(user_data);
    return core->endpoint_->issue_cid(*cid, token, length, core->shared_from_this()) ? 0
                                                                                    : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnectionCore::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    core_of(user_data)->endpoint_->unroute(*cid);
    return 0;
}

int ConnectionCore::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    core_of(user_data)->stateless_reset_ = true;
    return 0;
}

ConnectionCore::Stream& ConnectionCore::stream_state(std::int64_t id) {
    auto [position, inserted] = streams_.try_emplace(id);
    if (inserted) position->second.id = id;
    return position->second;
}

ConnectionCore::Stream* ConnectionCore::find_stream(std::int64_t id) {
    auto position = streams_.find(id);
    return position == streams_.end() ? nullptr : &position->second;
}

ConnectionCore::Stream* ConnectionCore::stream_with_data() {
    for (auto& [id, stream] : streams_) {
        if (stream.send_closed) continue;
        if (stream.send.unsent() > 0 || (stream.finish_requested && !stream.finish_sent)) return &stream;
    }
    return nullptr;
}

// Packets in and out.

void ConnectionCore::on_packet(const SocketAddress& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp now) {
    const auto self = shared_from_this();
    if (end_) {
        // While closing, every packet from the peer is answered with the closing packet again.
        if (!close_packet_.empty()) endpoint_->send(remote_, close_packet_, close_packet_.size(), nullptr);
        return;
    }
    const ngtcp2_path path = path_from(from);
    const ngtcp2_pkt_info info{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now); rv != 0) fail(rv);
}

void ConnectionCore::schedule_flush() {
    if (flush_scheduled_ || end_) return;
    flush_scheduled_ = true;
    asio::post(endpoint_->strand(), [self = shared_from_this()] { self->flush(); });
}

void ConnectionCore::flush() {
    const auto self = shared_from_this();
    flush_scheduled_ = false;
    if (end_ || send_blocked_ || conn_ == nullptr) return;

    const ngtcp2_tstamp now = quic_now();
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_) / quic_datagram_size;
    const std::size_t max_packets = std::clamp<std::size_t>(quantum, 1, udp_batch_max_segments);
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    bool stream_blocked = false;

    for (std::size_t packets = 0; packets < max_packets;) {
        Stream* stream = stream_blocked ? nullptr : stream_with_data();
        ngtcp2_vec pieces[max_send_pieces];
        std::size_t piece_count = 0;
        std::int64_t stream_id = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream) {
            stream_id = stream->id;
            piece_count = stream->send.unsent_pieces(pieces, max_send_pieces);
            std::uint64_t covered = 0;
            for (std::size_t i = 0; i < piece_count; ++i) covered += pieces[i].len;
            if (stream->finish_requested && covered == stream->send.unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        if (outbox_used_ + quic_datagram_size > outbox_.size() && !drain_outbox()) break;
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_stream(conn_, &storage.path, &info, outbox_.data() + outbox_used_, quic_datagram_size,
                                      &accepted, flags, stream_id, pieces, piece_count, now);
        if (written < 0) {
            if (stream && written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                stream_blocked = true;
                continue;
            }
            if (stream && (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                stream->send_closed = true;
                continue;
            }
            fail(static_cast<int>(written));
            return;
        }
        if (stream && accepted >= 0) {
            stream->send.mark_sent(static_cast<std::size_t>(accepted));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->send.unsent() == 0) stream->finish_sent = true;
        }
        if (written == 0) break;
        queue_packet(static_cast<std::size_t>(written), storage.path);
        ++packets;
    }
    drain_outbox();
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    arm_timer();
}

void ConnectionCore::queue_packet(std::size_t size, const ngtcp2_path& path) {
    const SocketAddress destination(path.remote.addr, path.remote.addrlen);
    if (path.remote.addrlen > 0 &&
        (destination.size() != outbox_destination_.size() ||
         std::memcmp(destination.get(), outbox_destination_.get(), destination.size()) != 0)) {
        // A packet for another path: what is queued goes out first. The new packet already sits behind the
        // queued ones, so it is moved to the front once they are gone.
        const std::size_t queued = outbox_used_;
        std::vector<std::uint8_t> packet(outbox_.begin() + static_cast<std::ptrdiff_t>(queued),
                                         outbox_.begin() + static_cast<std::ptrdiff_t>(queued + size));
        if (queued > 0 && !drain_outbox()) return;  // the socket is full; the packet counts as lost
        std::memcpy(outbox_.data(), packet.data(), size);
        outbox_used_ = 0;
        outbox_destination_ = destination;
    }
    outbox_used_ += size;
    outbox_sizes_.push_back(static_cast<std::uint16_t>(size));
}

bool ConnectionCore::drain_outbox() {
    std::size_t offset = 0;
    std::size_t index = 0;
    while (index < outbox_sizes_.size()) {
        // One batch: packets of the first packet's size, and at most one shorter packet to end it.
        const std::size_t segment = outbox_sizes_[index];
        std::size_t next = index + 1;
        std::size_t bytes = segment;
        while (next < outbox_sizes_.size() && outbox_sizes_[next] <= segment) {
            bytes += outbox_sizes_[next];
            if (outbox_sizes_[next++] < segment) break;
        }
        if (!endpoint_->send(outbox_destination_, std::span(outbox_.data() + offset, bytes), segment,
                             shared_from_this())) {
            send_blocked_ = true;
            std::memmove(outbox_.data(), outbox_.data() + offset, outbox_used_ - offset);
            outbox_used_ -= offset;
            outbox_sizes_.erase(outbox_sizes_.begin(), outbox_sizes_.begin() + static_cast<std::ptrdiff_t>(index));
            return false;
        }
        offset += bytes;
        index = next;
    }
    outbox_used_ = 0;
    outbox_sizes_.clear();
    return true;
}

void ConnectionCore::resume_sending() {
    send_blocked_ = false;
    if (end_) return;
    if (drain_outbox()) flush();
}

void ConnectionCore::arm_timer() {
    if (end_ || conn_ == nullptr) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    // A timer that fires earlier stays: it finds nothing due, and arms again for the real time.
    if (timer_waiting_ && timer_expiry_ <= expiry) return;
    timer_expiry_ = expiry;
    timer_waiting_ = true;
    timer_.expires_at(quic_time_point(expiry));
    timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code error) {
        if (error || self->timer_expiry_ != expiry || !self->timer_waiting_) return;
        self->timer_waiting_ = false;
        self->on_timer();
    });
}

void ConnectionCore::on_timer() {
    if (end_) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, quic_now()); rv != 0) {
        fail(rv);
        return;
    }
    flush();
}

// Endings.

void ConnectionCore::fail(int library_error) {
    if (end_) return;
    switch (library_error) {
        case NGTCP2_ERR_DRAINING: {
            if (stateless_reset_) {
                conclude({ConnectionEnd::Kind::Reset, 0, {}});
                return;
            }
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(conn_, &error);
            conclude(end_by_peer(error));
            return;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            conclude({ConnectionEnd::Kind::TimedOut, 0, {}});
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            conclude({ConnectionEnd::Kind::TimedOut, 0, {}});
            return;
        case NGTCP2_ERR_DROP_CONN:
            conclude({ConnectionEnd::Kind::Lost, 0, std::string(ngtcp2_strerror(library_error))});
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            conclude({ConnectionEnd::Kind::Lost, 0, "the peer supports no common QUIC version"});
            return;
        default:
            break;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    const std::uint8_t alert = alpn_refused_ ? tls_alert_no_application_protocol : ngtcp2_conn_get_tls_alert(conn_);
    if (alpn_refused_ || (library_error == NGTCP2_ERR_CRYPTO && alert != 0)) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        send_close(error, {ConnectionEnd::Kind::Lost, 0, fmt::format("the TLS handshake failed: {}", tls_alert_text(alert))});
        return;
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, library_error, nullptr, 0);
    send_close(error, {ConnectionEnd::Kind::Lost, 0, std::string(ngtcp2_strerror(library_error))});
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& error, ConnectionEnd how) {
    close_packet_.assign(quic_datagram_size, 0);
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, close_packet_.data(),
                                                                    close_packet_.size(), &error, quic_now());
    if (written > 0) {
        close_packet_.resize(static_cast<std::size_t>(written));
        endpoint_->send(remote_, close_packet_, close_packet_.size(), nullptr);
    } else {
        close_packet_.clear();
    }
    // Stay reachable for a while, so that a peer that missed the closing packet hears it again.
    const auto linger = close_packet_.empty() ? std::chrono::nanoseconds(0)
                                              : std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    conclude(std::move(how), linger);
}

void ConnectionCore::conclude(ConnectionEnd how, std::chrono::nanoseconds linger) {
    if (end_) return;
    const auto self = shared_from_this();
    end_ = std::move(how);
    wake_all();
    timer_waiting_ = false;
    timer_.cancel();
    if (linger.count() <= 0) {
        endpoint_->forget(this);
        return;
    }
    timer_.expires_after(linger);
    timer_.async_wait([self](boost::system::error_code error) {
        if (!error) self->endpoint_->forget(self.get());
    });
}

void ConnectionCore::wake_all() {
    state_event_.notify();
    readable_event_.notify();
    writable_event_.notify();
}

std::string ConnectionCore::stream_failure_text() const { return end_ ? end_->display() : std::string("closed"); }

// Operations of the public handles.

asio::awaitable<std::expected<void, ConnectionEnd>> ConnectionCore::handshake() {
    for (;;) {
        if (handshake_done_) co_return std::expected<void, ConnectionEnd>{};
        if (end_) co_return std::unexpected(*end_);
        co_await state_event_.wait();
    }
}

asio::awaitable<std::expected<std::int64_t, ConnectionEnd>> ConnectionCore::open_bidi_stream() {
    for (;;) {
        if (end_) co_return std::unexpected(*end_);
        std::int64_t stream_id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr);
        if (rv == 0) {
            stream_state(stream_id);
            co_return stream_id;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::unexpected(ConnectionEnd{ConnectionEnd::Kind::Lost, 0, std::string(ngtcp2_strerror(rv))});
        }
        co_await state_event_.wait();
    }
}

asio::awaitable<std::expected<std::int64_t, ConnectionEnd>> ConnectionCore::accept_bidi_stream() {
    for (;;) {
        if (!incoming_streams_.empty()) {
            const std::int64_t stream_id = incoming_streams_.front();
            incoming_streams_.pop_front();
            co_return stream_id;
        }
        if (end_) co_return std::unexpected(*end_);
        co_await state_event_.wait();
    }
}

asio::awaitable<std::expected<void, StreamError>> ConnectionCore::write(std::int64_t stream_id,
                                                                        std::span<const std::uint8_t> bytes) {
    Stream& stream = stream_state(stream_id);
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (end_) co_return std::unexpected(StreamError{stream_failure_text()});
        if (stream.stopped_by_peer) {
            co_return std::unexpected(StreamError{fmt::format("stopped by peer: error {}", *stream.stopped_by_peer)});
        }
        if (stream.finish_requested) co_return std::unexpected(StreamError{std::string(stream_finished_text)});
        if (buffered_total_ >= quic_send_window) {
            co_await writable_event_.wait();
            continue;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, quic_send_window - buffered_total_));
        stream.send.append(bytes.subspan(done, count));
        buffered_total_ += count;
        done += count;
        schedule_flush();
    }
    co_return std::expected<void, StreamError>{};
}

std::expected<void, StreamError> ConnectionCore::finish(std::int64_t stream_id) {
    Stream& stream = stream_state(stream_id);
    if (end_) return std::unexpected(StreamError{stream_failure_text()});
    if (stream.finish_requested) return std::unexpected(StreamError{std::string(stream_finished_text)});
    stream.finish_requested = true;
    schedule_flush();
    return {};
}

asio::awaitable<std::expected<void, ReadExactError>> ConnectionCore::read_exact(std::int64_t stream_id,
                                                                                std::span<std::uint8_t> buffer) {
    Stream& stream = stream_state(stream_id);
    std::size_t done = 0;
    for (;;) {
        const std::size_t count = stream.recv.read(buffer.subspan(done));
        if (count > 0) {
            done += count;
            if (!end_) {
                // What was read makes room: the peer may send that much more.
                ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, count);
                ngtcp2_conn_extend_max_offset(conn_, count);
                schedule_flush();
            }
        }
        if (done == buffer.size()) co_return std::expected<void, ReadExactError>{};
        if (stream.reset_by_peer) {
            co_return std::unexpected(ReadExactError{ReadExactError::Kind::Failed, done,
                                                     fmt::format("stream reset by peer: error {}", *stream.reset_by_peer)});
        }
        if (stream.finished_by_peer) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, done, {}});
        if (end_) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Failed, done, stream_failure_text()});
        co_await readable_event_.wait();
    }
}

asio::awaitable<ConnectionEnd> ConnectionCore::closed() {
    for (;;) {
        if (end_) co_return *end_;
        co_await state_event_.wait();
    }
}

void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    if (end_ || conn_ == nullptr) return;
    const auto self = shared_from_this();
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(error, {ConnectionEnd::Kind::ClosedLocally, code, std::string(reason)});
}

void ConnectionCore::release_handles() { close(0, {}); }

void ConnectionCore::abandon() { close(0, {}); }

}  // namespace brivel::transport
