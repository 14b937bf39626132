// One QUIC connection of an endpoint, in either role: the QUIC library's connection state, its TLS session,
// its streams and everything waiting on them. It lives on its endpoint's strand; the public handles reach it
// by running coroutines there, except for stream data, which they exchange through each stream's shared
// state (see StreamState) and a request for a flush.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "brivel/transport/byte_stream.hpp"
#include "brivel/transport/socket_address.hpp"
#include "quic_endpoint_core.hpp"
#include "quic_stream_state.hpp"
#include "strand_event.hpp"

namespace brivel::transport {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    enum class Role { Client, Server };

    ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Role role, const SocketAddress& remote);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Set-up, on the strand. The error is the QUIC or TLS library's text.
    [[nodiscard]] std::expected<void, std::string> start_client();
    // `original_dcid` is set when the client came back with a Retry token: its first Initial went to that ID,
    // and the source address has been validated.
    [[nodiscard]] std::expected<void, std::string> start_server(const ngtcp2_pkt_hd& initial,
                                                                const ngtcp2_cid* original_dcid = nullptr);

    // Fixed once the connection exists or, for the certificate, once the handshake is done.
    const boost::asio::ip::udp::endpoint& remote_address() const { return remote_endpoint_; }
    std::optional<std::vector<std::uint8_t>> peer_certificate_der() const { return peer_certificate_; }
    // An incoming connection whose handshake is still under way; on the strand.
    bool incoming_handshake() const { return role_ == Role::Server && !handshake_done_ && !end_; }
    // Whether the peer proved it receives at its address (by a Retry token) before the connection existed.
    bool address_validated() const { return address_validated_; }

    // Packet processing, on the strand.
    void on_packet(const SocketAddress& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp now);
    // Writes and sends whatever can be sent now, then arms the timer.
    void flush();
    // One flush soon, however often it is asked for before it runs. Any thread.
    void schedule_flush();
    // `bytes` of the stream were read: the peer may send that much more. Any thread.
    void return_credit(std::int64_t stream, std::uint64_t bytes);
    // The socket can take datagrams again after it was full.
    void resume_sending();

    // Operations of the public handles, as coroutines on the strand.
    boost::asio::awaitable<std::expected<void, ConnectionEnd>> handshake();
    boost::asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> open_bidi_stream();
    boost::asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> accept_bidi_stream();
    boost::asio::awaitable<ConnectionEnd> closed();

    // Stream data written but not yet acknowledged, on all streams; any thread.
    std::atomic<std::uint64_t>& buffered() { return buffered_total_; }
    // Closes at once with an application error code and reason; nothing when already ended.
    void close(std::uint64_t code, std::string_view reason);
    // No public handle is left: an open connection is closed with code 0 and no reason.
    void release_handles();
    // The endpoint stops: an open connection is closed.
    void abandon();

    EndpointStrand& strand() { return endpoint_->strand(); }

private:
    // The QUIC library's callbacks.
    static ngtcp2_conn* connection_of(ngtcp2_crypto_conn_ref* reference);
    static int on_handshake_completed(ngtcp2_conn* conn, void* user_data);
    static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t length, void* user_data, void* stream_data);
    static int on_acked_stream_data(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t offset,
                                    std::uint64_t length, void* user_data, void* stream_data);
    static int on_stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data);
    static int on_stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t final_size, std::uint64_t code,
                               void* user_data, void* stream_data);
    static int on_stream_stop_sending(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t code, void* user_data,
                                      void* stream_data);
    static int on_extend_max_local_streams_bidi(ngtcp2_conn* conn, std::uint64_t max_streams, void* user_data);
    static void on_rand(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx* context);
    static int on_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                        void* user_data);
    static int on_remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);
    static int on_recv_stateless_reset(ngtcp2_conn* conn, const ngtcp2_pkt_stateless_reset* reset, void* user_data);
    static ngtcp2_callbacks callbacks(Role role);

    [[nodiscard]] std::expected<void, std::string> create_tls_session();
    // The path between the endpoint's socket and `remote`, as the QUIC library takes it.
    ngtcp2_path path_from(const SocketAddress& remote) const;
    // The new connection drives its TLS session and sends keep-alives.
    void attach_tls();
    void apply_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
    StreamState& stream_state(std::int64_t id);
    StreamState* find_stream(std::int64_t id);

    // The connection failed on a QUIC library error: a closing packet goes out where one is due.
    void fail(int library_error);
    void send_close(const ngtcp2_connection_close_error& error, ConnectionEnd end);
    // The connection is over; every waiter wakes and the endpoint forgets it after `linger`.
    void conclude(ConnectionEnd how, std::chrono::nanoseconds linger = {});
    void wake_all();
    // Acknowledged stream data noted while a packet was read leaves the streams' buffers.
    void apply_acknowledgements();
    void arm_timer();
    void on_timer();
    void queue_packet(std::size_t size, const ngtcp2_path& path);
    // Sends the queued packets; false when the socket is full (what is left stays queued).
    bool drain_outbox();
    // Writes one packet into the outbox, with stream data where a stream has some; false when nothing was
    // written.
    bool write_packet(ngtcp2_path_storage& storage, ngtcp2_pkt_info& info, ngtcp2_tstamp now);
    bool write_packet_without_stream(ngtcp2_path_storage& storage, ngtcp2_pkt_info& info, ngtcp2_tstamp now);
    // Tells the stream how much of its offer went out (and whether the finish did) and drops the offer.
    void settle_offer(bool finished);

    std::shared_ptr<EndpointCore> endpoint_;
    Role role_;
    SocketAddress remote_;
    boost::asio::ip::udp::endpoint remote_endpoint_;
    std::shared_ptr<const TlsConfig> tls_config_;

    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_cid first_scid_{};

    bool handshake_done_ = false;
    bool address_validated_ = false;
    bool alpn_refused_ = false;
    bool stateless_reset_ = false;
    std::optional<std::vector<std::uint8_t>> peer_certificate_;
    std::optional<ConnectionEnd> end_;
    std::vector<std::uint8_t> close_packet_;

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::int64_t> incoming_streams_;
    std::atomic<std::uint64_t> buffered_total_{0};
    bool acknowledgements_pending_ = false;

    StrandEvent state_event_;  // handshake, end, new streams

    // What the flush is sending from: the stream, the pieces it offered, what of them went out.
    std::shared_ptr<StreamState> sending_stream_;
    std::optional<StreamState::Outgoing> offered_;
    std::uint64_t offered_sent_ = 0;

    boost::asio::steady_timer timer_;
    ngtcp2_tstamp timer_expiry_ = UINT64_MAX;
    bool timer_waiting_ = false;
    std::atomic<bool> flush_scheduled_{false};
    bool send_blocked_ = false;

    // Written packets not yet sent: their bytes back to back, their sizes, and where they go.
    std::vector<std::uint8_t> outbox_;
    std::vector<std::uint16_t> outbox_sizes_;
    std::size_t outbox_used_ = 0;
    SocketAddress outbox_destination_;
};

}  // namespace brivel::transport
