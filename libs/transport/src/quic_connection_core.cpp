/*
 * Runs one QUIC connection, client or server, on top of ngtcp2 with a GnuTLS session. start_client
 * or start_server creates the library connection and routes its connection IDs through the shared
 * endpoint. After that, on_packet feeds datagrams in, and the library callbacks update per-stream
 * StreamState objects and wake coroutine waiters through state_event_. flush turns stream offers
 * into packets and collects them in an outbox, which drain_outbox sends in segmentation-offload
 * batches, and a timer follows the library's expiry. Every ending reaches conclude, directly or
 * through fail or send_close: it sets end_, wakes streams and waiters, and lets the endpoint
 * forget the core, sometimes after a linger that repeats the closing packet.
 */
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

// Datagrams one flush writes before it lets other work on the strand run: two segmentation-offload batches.
constexpr std::size_t packets_per_flush = 2 * udp_batch_max_segments;
// Length of the random destination connection ID that start_client draws for its first packets;
// QUIC allows at most 20 bytes.
constexpr std::size_t client_initial_dcid_length = 18;

// Both start functions pass `this` as the library's user data, so every callback gets its core
// back this way.
ConnectionCore* core_of(void* user_data) {
    return static_cast<ConnectionCore*>(user_data);
}

// ngtcp2 takes durations as unsigned nanosecond counts.
std::uint64_t nanoseconds(std::chrono::nanoseconds duration) {
    return static_cast<std::uint64_t>(duration.count());
}

// GnuTLS may have no name for the code; then only the number is shown.
std::string tls_alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

// How a connection ended when the peer closed it.
ConnectionEnd end_by_peer(const ngtcp2_connection_close_error& error) {
    // The reason bytes are not NUL-terminated, so the length bounds the copy.
    std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    switch (error.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return {ConnectionEnd::Kind::ClosedByPeer, error.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
            // QUIC carries a TLS alert as crypto error 0x100 plus the alert byte. For example,
            // code 0x178 masks to 0x100 and gives alert 0x78 = 120. A reason the peer sent is kept
            // as it is.
            if (reason.empty() && (error.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) {
                reason = tls_alert_text(static_cast<std::uint8_t>(error.error_code & 0xff));
            } else if (reason.empty()) {
                reason = fmt::format("transport error {:#x}", error.error_code);
            }
            return {ConnectionEnd::Kind::ClosedByPeer, error.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
            // Version negotiation ended the attempt before any close code existed, so the code is
            // 0.
            return {ConnectionEnd::Kind::Lost, 0, "the peer supports no common QUIC version"};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return {ConnectionEnd::Kind::TimedOut, 0, {}};
    }
    // Any other close type counts as Lost, keeping the peer's code and reason.
    return {ConnectionEnd::Kind::Lost, error.error_code, std::move(reason)};
}

}  // namespace

// remote_endpoint_ falls back to a default endpoint when the address cannot be converted. The
// outbox holds one offload batch of full datagrams and starts out addressed to the given remote.
ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Role role, const SocketAddress& remote)
    : endpoint_(std::move(endpoint)),
      role_(role),
      remote_(remote),
      remote_endpoint_(remote.to_endpoint().value_or(asio::ip::udp::endpoint())),
      tls_config_(role == Role::Client ? endpoint_->client_config() : endpoint_->server_config()),
      state_event_(endpoint_->strand()),
      timer_(endpoint_->strand()),
      outbox_(udp_batch_max_segments * quic_datagram_size),
      outbox_destination_(remote) {
    // The GnuTLS session stores a pointer to conn_ref_ (see create_tls_session), and the crypto
    // helpers call get_conn through it to reach the ngtcp2 connection. The core must therefore not
    // move while the session lives.
    conn_ref_.get_conn = &ConnectionCore::connection_of;
    conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
    // The QUIC library refers to stream data and to the TLS session until it is deleted.
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Returns null until a start function has created the connection.
ngtcp2_conn* ConnectionCore::connection_of(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<ConnectionCore*>(reference->user_data)->conn_;
}

// The client handles its own Initial and Retry packets, while the server handles the client's
// first Initial. Everything else is the crypto helper library's standard handlers plus this
// class's own event hooks.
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

// Must run before the connection is created, because attach_tls hands tls_ to the library. A
// failing configuration leaves tls_ unset.
std::expected<void, std::string> ConnectionCore::create_tls_session() {
    auto session = tls_config_->new_session();
    if (!session) return std::unexpected(std::move(session.error()));
    tls_ = *session;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    return {};
}

// Starts from the library defaults. Path MTU discovery is off and the payload size is fixed, so no
// packet exceeds quic_datagram_size, the slot size write_packet reserves in the outbox. initial_ts
// sets the time origin for the library's clock.
void ConnectionCore::apply_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_now();
    settings.max_tx_udp_payload_size = quic_datagram_size;
    settings.no_pmtud = 1;
    // Attempts are bounded by their callers and by the idle time-out.
    settings.handshake_timeout = UINT64_MAX;

    ngtcp2_transport_params_default(&params);
    // Each stream direction and the whole connection get their own receive windows; the peer may
    // open quic_max_concurrent_streams of each stream kind.
    params.initial_max_stream_data_bidi_local = quic_stream_receive_window;
    params.initial_max_stream_data_bidi_remote = quic_stream_receive_window;
    params.initial_max_stream_data_uni = quic_stream_receive_window;
    params.initial_max_data = quic_connection_receive_window;
    params.initial_max_streams_bidi = quic_max_concurrent_streams;
    params.initial_max_streams_uni = quic_max_concurrent_streams;
    params.max_idle_timeout = nanoseconds(quic_idle_timeout);
}

// The returned path points into the endpoint's and the caller's address storage, so it must not
// outlive either. The const_cast is needed only because ngtcp2_path holds non-const pointers.
ngtcp2_path ConnectionCore::path_from(const SocketAddress& remote) const {
    const auto& local = endpoint_->local_socket_address();
    return {{const_cast<sockaddr*>(local.get()), local.size()},
            {const_cast<sockaddr*>(remote.get()), remote.size()},
            nullptr};
}

// Keep-alive probes keep a quiet but healthy connection from reaching the idle time-out set in
// apply_settings.
void ConnectionCore::attach_tls() {
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, nanoseconds(quic_keep_alive_interval));
}

// The order matters: TLS session, random IDs, library connection, TLS attachment, then routing.
// Routing the source ID is what lets the endpoint deliver the server's replies here.
// shared_from_this requires the core to be owned by a shared_ptr already.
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
        // conn_ is cleared on failure so the destructor and every later call that checks it treat
        // the core as having no connection.
        conn_ = nullptr;
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    attach_tls();
    endpoint_->route(first_scid_, shared_from_this());
    return {};
}

// `initial` is the parsed header of the client's first packet. original_dcid is non-null when that
// packet answers a Retry; then the client's first ID is original_dcid, and initial.dcid is the ID
// the Retry handed out.
std::expected<void, std::string> ConnectionCore::start_server(const ngtcp2_pkt_hd& initial,
                                                              const ngtcp2_cid* original_dcid) {
    if (auto session = create_tls_session(); !session) return session;
    first_scid_.datalen = endpoint_cid_length;
    gnutls_rnd(GNUTLS_RND_NONCE, first_scid_.data, first_scid_.datalen);

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    apply_settings(settings, params);
    if (original_dcid) {
        // After a Retry the client's Initial goes to the ID that the Retry gave it.
        params.original_dcid = *original_dcid;
        params.retry_scid = initial.dcid;
        params.retry_scid_present = 1;
        settings.token = initial.token;
        // A client that returns a Retry token has shown it receives at this address.
        address_validated_ = true;
    } else {
        params.original_dcid = initial.dcid;
    }
    // The token is derived from the endpoint's secret and the first source ID, so the endpoint can
    // recompute it from the ID alone.
    params.stateless_reset_token_present = 1;
    const auto& secret = endpoint_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &first_scid_) != 0) {
        return std::unexpected(std::string("stateless reset token could not be made"));
    }
    const ngtcp2_path path = path_from(remote_);
    const ngtcp2_callbacks handlers = callbacks(role_);
    // The server's destination ID is the client's source ID, and the version is the one the
    // client's packet used.
    if (int rv = ngtcp2_conn_server_new(&conn_, &initial.scid, &first_scid_, &path, initial.version, &handlers,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    attach_tls();
    // Both IDs are routed: the client keeps sending to the ID it chose until it learns the
    // server's own.
    const auto self = shared_from_this();
    endpoint_->route(first_scid_, self);
    endpoint_->route(initial.dcid, self);
    return {};
}

// Callbacks of the QUIC library. They run inside its calls, on the strand.

int ConnectionCore::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    // Runs when the handshake completes. Refusing the negotiated ALPN makes the library call fail,
    // and fail() then turns alpn_refused_ into a no_application_protocol alert. On success the
    // peer's leaf certificate, the first in the chain, is kept, and waiters in handshake() are
    // woken.
    ConnectionCore* core = core_of(user_data);
    gnutls_datum_t selected{};
    const bool any_selected = gnutls_alpn_get_selected_protocol(core->tls_, &selected) == 0;
    // With no protocol selected, the view is empty, so accepts_alpn decides by the flag alone.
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
    // Creates the stream's state if it is new. FIN is passed along so the reader learns where the
    // stream ends.
    const std::size_t read_at_once =
        core->stream_state(stream_id).deliver({data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (read_at_once > 0) {
        // Those bytes went straight into a waiting reader's buffer: they are read already.
        ngtcp2_conn_extend_max_stream_offset(core->conn_, stream_id, read_at_once);
        // Both the stream window and the connection window grow by the same amount, because
        // connection credit covers all streams.
        ngtcp2_conn_extend_max_offset(core->conn_, read_at_once);
    }
    return 0;
}

int ConnectionCore::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                         std::uint64_t length, void* user_data, void*) {
    // Acknowledgements are only noted here. apply_acknowledgements releases the buffers after
    // ngtcp2_conn_read_pkt returns, outside the library call. Streams that are already gone are
    // ignored.
    ConnectionCore* core = core_of(user_data);
    if (StreamState* stream = core->find_stream(stream_id)) {
        // offset + length is the end of the acknowledged range. For example, offset 1000 and
        // length 500 mark bytes up to 1500 as acknowledged.
        stream->note_acknowledged(offset + length);
        core->acknowledgements_pending_ = true;
    }
    return 0;
}

int ConnectionCore::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    // Only bidirectional peer streams are queued for accept_bidi_stream. Unidirectional ones get
    // state for receiving and nothing else.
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
    // The final size the peer sent is not used; the reader learns only the application code.
    core->stream_state(stream_id).reset_by_peer(code);
    return 0;
}

int ConnectionCore::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data,
                                           void*) {
    ConnectionCore* core = core_of(user_data);
    core->stream_state(stream_id).stopped_by_peer(code);
    return 0;
}

int ConnectionCore::on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Wakes open_bidi_stream calls that were waiting because the peer's stream limit was reached.
    core_of(user_data)->state_event_.notify();
    return 0;
}

void ConnectionCore::on_rand(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, destination, length);
}

int ConnectionCore::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void* user_data) {
    ConnectionCore* core = core_of(user_data);
    // The endpoint fills in the ID and its reset token of `length` bytes and routes the ID to this
    // core. If it cannot, the library call fails.
    return core->endpoint_->issue_cid(*cid, token, length, core->shared_from_this()) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnectionCore::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    // A retired ID no longer routes to this connection.
    core_of(user_data)->endpoint_->unroute(*cid);
    return 0;
}

int ConnectionCore::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // Only noted here. The library call then returns NGTCP2_ERR_DRAINING, and fail() reports a
    // reset instead of a peer close.
    core_of(user_data)->stateless_reset_ = true;
    return 0;
}

StreamState& ConnectionCore::stream_state(std::int64_t id) {
    // operator[] inserts an empty pointer for an unknown ID, which is filled at once. The result
    // is therefore never null.
    auto& state = streams_[id];
    if (!state) state = std::make_shared<StreamState>(id);
    return *state;
}

StreamState* ConnectionCore::find_stream(std::int64_t id) {
    // Unlike stream_state, creates nothing.
    auto position = streams_.find(id);
    return position == streams_.end() ? nullptr : position->second.get();
}

// Packets in and out.

void ConnectionCore::on_packet(const SocketAddress& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp now) {
    // `self` keeps the core alive in case fail() ends it and the endpoint drops its last reference
    // during this call.
    const auto self = shared_from_this();
    if (end_) {
        // While closing, every packet from the peer is answered with the closing packet again.
        if (!close_packet_.empty()) endpoint_->send(remote_, close_packet_, close_packet_.size(), nullptr);
        return;
    }
    // The path is built from the actual sender, so the library can notice a peer that changed
    // address.
    const ngtcp2_path path = path_from(from);
    const ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now);
    if (rv != 0) {
        fail(rv);
        return;
    }
    // Acknowledged data from this packet is released before the flush, so freed room is visible
    // when writers are woken.
    if (acknowledgements_pending_) apply_acknowledgements();
    // Acknowledgements and whatever the packet allowed go out once the datagrams at hand are handled.
    schedule_flush();
}

void ConnectionCore::apply_acknowledgements() {
    acknowledgements_pending_ = false;
    // Each stream returns the acknowledged bytes it freed. buffered_total_ counts bytes waiting or
    // in flight across all streams.
    for (auto& [id, state] : streams_) buffered_total_ -= state->apply_acknowledgements();
    // The window is shared by all streams: every waiting writer looks again.
    const std::uint64_t in_flight = buffered_total_.load();
    for (auto& [id, state] : streams_) state->wake_writer_if_room(in_flight, quic_send_window);
}

void ConnectionCore::schedule_flush() {
    // Many requests between flushes cost one posted flush. flush() clears the flag at its start,
    // so a request made during a flush schedules the next one.
    if (flush_scheduled_.exchange(true)) return;
    asio::post(endpoint_->strand(), [self = shared_from_this()] { self->flush(); });
}

// Called after a reader consumed `bytes` of buffered data. The extension is posted to the strand
// and skipped once the connection has ended or before it exists. The flush sends the window
// update.
void ConnectionCore::return_credit(std::int64_t stream, std::uint64_t bytes) {
    asio::post(endpoint_->strand(), [self = shared_from_this(), stream, bytes] {
        if (self->end_ || self->conn_ == nullptr) return;
        ngtcp2_conn_extend_max_stream_offset(self->conn_, stream, bytes);
        ngtcp2_conn_extend_max_offset(self->conn_, bytes);
        self->schedule_flush();
    });
}

void ConnectionCore::flush() {
    // `self` keeps the core alive if a write error ends the connection inside the loop.
    const auto self = shared_from_this();
    flush_scheduled_ = false;
    if (end_ || send_blocked_ || conn_ == nullptr) return;

    const ngtcp2_tstamp now = quic_now();
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    std::size_t packets = 0;
    for (; packets < packets_per_flush && !end_; ++packets) {
        // Before each packet there must be room for a full datagram. If draining is needed and the
        // socket refuses, the flush stops.
        if (outbox_used_ + quic_datagram_size > outbox_.size() && !drain_outbox()) break;
        if (!write_packet(storage, info, now)) break;
    }
    // Only a flush that hit the cap schedules another. One that stopped because nothing more could
    // be written, or because the socket was full, does not.
    const bool more_to_write = packets == packets_per_flush;
    // A partly sent offer is handed back. The stream records how far it got, and the next flush
    // takes a fresh offer.
    if (offered_) settle_offer(false);
    if (end_) return;
    // What went out makes room in the streams' buffers: a waiting writer may go on.
    for (auto& [id, state] : streams_) state->wake_writer_if_room(buffered_total_.load(), quic_send_window);
    // If the socket refuses part of the rest, send_blocked_ stops further flushes until
    // resume_sending clears it.
    drain_outbox();
    // No pacing: packets leave as the congestion window allows, at most `packets_per_flush` at a time, and
    // a flush that used its share leaves the strand to others before it goes on. (The QUIC library's pacing
    // would need a timer for every burst, which costs more than the bursts on the short paths this is for.)
    arm_timer();
    if (more_to_write) schedule_flush();
}

bool ConnectionCore::write_packet(ngtcp2_path_storage& storage, ngtcp2_pkt_info& info, ngtcp2_tstamp now) {
    // Stream data comes from what a stream offered; an offer used up is settled and the next one taken.
    if (offered_ && offered_sent_ == offered_->bytes && !offered_->finish) settle_offer(false);
    if (!offered_) {
        // Streams are tried in map order, and the first one with data supplies the offer. One
        // stream's data at a time goes into packets.
        for (auto& [id, state] : streams_) {
            if (auto offer = state->outgoing()) {
                sending_stream_ = state;
                offered_ = offer;
                offered_sent_ = 0;
                break;
            }
        }
    }
    ngtcp2_vec pieces[std::size(StreamState::Outgoing{}.pieces)];
    std::size_t piece_count = 0;
    // Stream ID -1 with no pieces asks the library for a packet of control frames only.
    std::int64_t stream_id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (offered_) {
        stream_id = sending_stream_->id();
        // Bytes of the offer that are already sent are skipped. For example, pieces of 100 and 200
        // bytes with 150 sent: the first piece is dropped, 50 bytes are cut from the second, and
        // 150 remain.
        std::uint64_t skip = offered_sent_;
        for (std::size_t i = 0; i < offered_->count; ++i) {
            ngtcp2_vec piece = offered_->pieces[i];
            const std::uint64_t dropped = std::min<std::uint64_t>(skip, piece.len);
            skip -= dropped;
            if (dropped == piece.len) continue;
            piece.base += dropped;
            piece.len -= dropped;
            pieces[piece_count++] = piece;
        }
        if (offered_->finish) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when no stream data went into the packet.
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize written =
        ngtcp2_conn_writev_stream(conn_, &storage.path, &info, outbox_.data() + outbox_used_, quic_datagram_size,
                                  &accepted, flags, stream_id, pieces, piece_count, now);
    if (written < 0) {
        // Flow control blocks the stream, its sending side is shut, or it no longer exists. Only
        // the blocked case leaves the stream able to send later.
        if (offered_ && (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                         written == NGTCP2_ERR_STREAM_NOT_FOUND)) {
            // This stream cannot send now; the packet goes out without its data.
            if (written != NGTCP2_ERR_STREAM_DATA_BLOCKED) sending_stream_->close_sending();
            settle_offer(false);
            return write_packet_without_stream(storage, info, now);
        }
        fail(static_cast<int>(written));
        return false;
    }
    if (offered_ && accepted >= 0) {
        offered_sent_ += static_cast<std::uint64_t>(accepted);
        // An empty FIN-only offer settles as soon as the FIN fits: 0 bytes accepted equals 0 bytes
        // offered.
        if (offered_->finish && offered_sent_ == offered_->bytes) settle_offer(true);
    }
    // Zero means the library has nothing it may send now.
    if (written == 0) return false;
    queue_packet(static_cast<std::size_t>(written), storage.path);
    return true;
}

// Expects an offer to be held. Tells the stream how many bytes went into packets and whether the
// FIN went too.
void ConnectionCore::settle_offer(bool finished) {
    sending_stream_->sent(offered_sent_, finished);
    sending_stream_.reset();
    offered_.reset();
    offered_sent_ = 0;
}

bool ConnectionCore::write_packet_without_stream(ngtcp2_path_storage& storage, ngtcp2_pkt_info& info,
                                                 ngtcp2_tstamp now) {
    // The same write with no stream, used when the offered stream cannot send.
    const ngtcp2_ssize written =
        ngtcp2_conn_writev_stream(conn_, &storage.path, &info, outbox_.data() + outbox_used_, quic_datagram_size,
                                  nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
    if (written < 0) {
        fail(static_cast<int>(written));
        return false;
    }
    if (written == 0) return false;
    queue_packet(static_cast<std::size_t>(written), storage.path);
    return true;
}

void ConnectionCore::queue_packet(std::size_t size, const ngtcp2_path& path) {
    // The packet already sits in the outbox at outbox_used_. An empty remote leaves the current
    // destination in place, and only a differing address starts a new destination.
    if (path.remote.addrlen > 0 &&
        (path.remote.addrlen != outbox_destination_.size() ||
         std::memcmp(path.remote.addr, outbox_destination_.get(), path.remote.addrlen) != 0)) {
        const SocketAddress destination(path.remote.addr, path.remote.addrlen);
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
    // Sizes are kept per packet because drain_outbox builds offload batches from them.
    outbox_used_ += size;
    outbox_sizes_.push_back(static_cast<std::uint16_t>(size));
}

bool ConnectionCore::drain_outbox() {
    // Each batch goes out as one send with `segment` as its segment size.
    std::size_t offset = 0;
    std::size_t index = 0;
    while (index < outbox_sizes_.size()) {
        // One batch: packets of the first packet's size, and at most one shorter packet to end it.
        const std::size_t segment = outbox_sizes_[index];
        std::size_t next = index + 1;
        std::size_t bytes = segment;
        // For example, sizes 1200, 1200, 800, 1200 give two batches: 1200+1200+800 = 3200 bytes
        // with segment 1200, then 1200 alone. With sizes 800, 1200, the larger packet cannot
        // follow, so 800 goes alone.
        while (next < outbox_sizes_.size() && outbox_sizes_[next] <= segment) {
            bytes += outbox_sizes_[next];
            if (outbox_sizes_[next++] < segment) break;
        }
        if (!endpoint_->send(outbox_destination_, std::span(outbox_.data() + offset, bytes), segment,
                             shared_from_this())) {
            // The unsent packets move to the front of the outbox with their sizes. Nothing is
            // lost, and resume_sending retries from there.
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
    // The leftover outbox goes first, and new packets are written only once it is empty.
    send_blocked_ = false;
    if (end_) return;
    if (drain_outbox()) flush();
}

void ConnectionCore::arm_timer() {
    if (end_ || conn_ == nullptr) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX means the library has no deadline.
    if (expiry == UINT64_MAX) return;
    // A timer that fires earlier stays: it finds nothing due, and arms again for the real time.
    if (timer_waiting_ && timer_expiry_ <= expiry) return;
    timer_expiry_ = expiry;
    timer_waiting_ = true;
    // Setting a new expiry cancels any earlier wait, which then runs with an error.
    timer_.expires_at(quic_time_point(expiry));
    timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code error) {
        // A wait that was cancelled, superseded by a later expiry, or disarmed by conclude does
        // nothing.
        if (error || self->timer_expiry_ != expiry || !self->timer_waiting_) return;
        self->timer_waiting_ = false;
        self->on_timer();
    });
}

void ConnectionCore::on_timer() {
    if (end_) return;
    // Lets the library handle loss detection, idle close and keep-alive at the current time. Then
    // flush sends whatever that produced.
    if (int rv = ngtcp2_conn_handle_expiry(conn_, quic_now()); rv != 0) {
        fail(rv);
        return;
    }
    flush();
}

// Endings.

void ConnectionCore::fail(int library_error) {
    // Maps a library error to an ending. Draining, idle, handshake time-out, dropped connection
    // and version negotiation end without sending anything. Every other error sends a
    // CONNECTION_CLOSE first.
    if (end_) return;
    switch (library_error) {
        case NGTCP2_ERR_DRAINING: {
            // Draining after a stateless reset is a reset. Otherwise the peer closed, and the
            // library keeps its close frame.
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
    // An ALPN refusal always sends no_application_protocol. A crypto error uses the alert GnuTLS
    // raised, if any.
    const std::uint8_t alert = alpn_refused_ ? tls_alert_no_application_protocol : ngtcp2_conn_get_tls_alert(conn_);
    if (alpn_refused_ || (library_error == NGTCP2_ERR_CRYPTO && alert != 0)) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        send_close(error,
                   {ConnectionEnd::Kind::Lost, 0, fmt::format("the TLS handshake failed: {}", tls_alert_text(alert))});
        return;
    }
    // Any other library error becomes the matching transport error code.
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, library_error, nullptr, 0);
    send_close(error, {ConnectionEnd::Kind::Lost, 0, std::string(ngtcp2_strerror(library_error))});
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& error, ConnectionEnd how) {
    // The closing packet is kept, because on_packet repeats it to every packet the peer sends
    // while lingering.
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
    const auto linger =
        close_packet_.empty() ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    conclude(std::move(how), linger);
}

void ConnectionCore::conclude(ConnectionEnd how, std::chrono::nanoseconds linger) {
    // Only the first ending counts. `self` keeps the core alive, since the endpoint may drop its
    // last reference in forget.
    if (end_) return;
    const auto self = shared_from_this();
    end_ = std::move(how);
    wake_all();
    // The timer's pending wait is cancelled so it can be reused for the linger.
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
    // Every stream fails with the ending's text, so blocked readers and writers return.
    const std::string text = end_ ? end_->display() : std::string("closed");
    for (auto& [id, state] : streams_) state->fail(text);
}

// Operations of the public handles.

asio::awaitable<std::expected<void, ConnectionEnd>> ConnectionCore::handshake() {
    // Success wins even if the connection has already ended after the handshake.
    for (;;) {
        if (handshake_done_) co_return std::expected<void, ConnectionEnd>{};
        if (end_) co_return std::unexpected(*end_);
        co_await state_event_.wait();
    }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> ConnectionCore::open_bidi_stream() {
    // NGTCP2_ERR_STREAM_ID_BLOCKED waits until the peer raises its stream limit (see
    // on_extend_max_local_streams_bidi). Other errors are returned as Lost without ending the
    // connection.
    for (;;) {
        if (end_) co_return std::unexpected(*end_);
        std::int64_t stream_id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr);
        if (rv == 0) {
            stream_state(stream_id);
            co_return streams_[stream_id];
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::unexpected(ConnectionEnd{ConnectionEnd::Kind::Lost, 0, std::string(ngtcp2_strerror(rv))});
        }
        co_await state_event_.wait();
    }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> ConnectionCore::accept_bidi_stream() {
    // Streams already queued are handed out first, oldest first, even after the connection has
    // ended.
    for (;;) {
        if (!incoming_streams_.empty()) {
            const std::int64_t stream_id = incoming_streams_.front();
            incoming_streams_.pop_front();
            co_return streams_[stream_id];
        }
        if (end_) co_return std::unexpected(*end_);
        co_await state_event_.wait();
    }
}

asio::awaitable<ConnectionEnd> ConnectionCore::closed() {
    for (;;) {
        if (end_) co_return *end_;
        co_await state_event_.wait();
    }
}

// Sends an application close with the caller's code and reason. Does nothing once the connection
// has ended or before it exists.
void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    if (end_ || conn_ == nullptr) return;
    const auto self = shared_from_this();
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(error, {ConnectionEnd::Kind::ClosedLocally, code, std::string(reason)});
}

void ConnectionCore::release_handles() {
    // Closes with code 0 and an empty reason.
    close(0, {});
}

void ConnectionCore::abandon() {
    // The same close as release_handles.
    close(0, {});
}

}  // namespace brivel::transport
