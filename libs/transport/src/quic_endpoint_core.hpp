// The shared heart of a QUIC endpoint: its UDP socket, the strand on which everything of the endpoint and
// its connections runs, the packet-processing task, the routing of packets to connections by destination
// connection ID, and the queue of incoming connections.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "brivel/transport/io_error.hpp"
#include "brivel/transport/socket_address.hpp"
#include "brivel/transport/udp_batch_io.hpp"
#include "brivel/transport/udp_socket.hpp"
#include "strand_event.hpp"
#include "tls_config.hpp"

namespace brivel::transport {

class ConnectionCore;

using EndpointStrand = boost::asio::strand<boost::asio::any_io_executor>;

// The length of every connection ID this endpoint issues; short-header packets carry no length.
inline constexpr std::size_t endpoint_cid_length = 16;

// Bounds on what incoming Initials can make an endpoint hold. Every incoming connection costs its buffers and
// TLS session, and Initials are cheap to send, also from addresses that are not the sender's own.
// Connections that arrived and that no one has taken yet; Initials beyond this are dropped.
inline constexpr std::size_t max_waiting_connections = 8;
// Incoming handshakes under way from addresses that were not validated; beyond this an Initial without a
// token is answered with a Retry, which costs no state: only a sender that receives at its address comes back.
inline constexpr std::size_t max_unvalidated_handshakes = 8;
// Incoming handshakes under way in all; Initials beyond this are dropped.
inline constexpr std::size_t max_incoming_handshakes = 32;
// How long a Retry token is good for.
inline constexpr std::chrono::seconds retry_token_life{10};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    // Takes over `socket`: it must be an open, bound UDP socket. The error is the operating system's.
    [[nodiscard]] static std::expected<std::shared_ptr<EndpointCore>, IoError> create(
        const boost::asio::any_io_executor& executor, UdpSocketHandle socket);
    ~EndpointCore();

    void set_configs(std::shared_ptr<const TlsConfig> server, std::shared_ptr<const TlsConfig> client);
    // Starts the packet-processing task.
    void start();

    EndpointStrand& strand() { return strand_; }
    const boost::asio::ip::udp::endpoint& local_address() const { return local_address_; }
    const SocketAddress& local_socket_address() const { return local_native_; }
    int descriptor() const { return descriptor_; }
    const std::shared_ptr<const TlsConfig>& server_config() const { return server_config_; }
    const std::shared_ptr<const TlsConfig>& client_config() const { return client_config_; }
    const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

    // Everything below runs on the strand.

    // A new connection ID routed to `connection`, with its stateless-reset token.
    bool issue_cid(ngtcp2_cid& cid, std::uint8_t* token, std::size_t length,
                   const std::shared_ptr<ConnectionCore>& connection);
    void route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& connection);
    void unroute(const ngtcp2_cid& cid);
    // The connection is gone: every ID that routes to it is dropped.
    void forget(const ConnectionCore* connection);

    // Sends `data` as datagrams of `segment_size` bytes to `to`. False when the socket's buffer is full:
    // nothing was sent, and `connection` is flushed again once the socket can take more.
    bool send(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment_size,
              const std::shared_ptr<ConnectionCore>& connection);

    // The next incoming connection, or nullptr once the endpoint accepts no more.
    boost::asio::awaitable<std::shared_ptr<ConnectionCore>> next_incoming();
    bool accepting() const { return accepting_; }
    // The socket is closed: nothing is sent or received any more.
    bool stopped() const { return shut_down_; }
    // Accepts no more connections; the queued ones are closed.
    void stop_accepting();
    // The connections the endpoint holds, in any state (in handshake, waiting, open, closing). Any thread.
    std::size_t connections_held() const { return connections_held_; }

    // The public handle let go of the endpoint. With no connection left, the socket closes.
    void release_handle();
    // A client connection starts: it is routed and counted.
    void adopt(const std::shared_ptr<ConnectionCore>& connection);

private:
    EndpointCore(const boost::asio::any_io_executor& executor, int descriptor, boost::asio::ip::udp::endpoint local);

    boost::asio::awaitable<void> receive_loop();
    void handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
    void accept_initial(const SocketAddress& from, std::span<const std::uint8_t> datagram,
                        const ngtcp2_version_cid& ids);
    void send_retry(const SocketAddress& from, const ngtcp2_pkt_hd& header);
    // Incoming handshakes under way: all of them, and those from addresses that were not validated.
    std::pair<std::size_t, std::size_t> incoming_handshakes() const;
    void note_connections_held() { connections_held_ = connections_.size(); }
    void send_version_negotiation(const SocketAddress& from, std::span<const std::uint8_t> datagram,
                                  const ngtcp2_version_cid& ids);
    void wait_writable();
    void shut_down_if_unused();

    EndpointStrand strand_;
    boost::asio::ip::udp::socket socket_;
    int descriptor_;
    boost::asio::ip::udp::endpoint local_address_;
    SocketAddress local_native_;
    UdpBatchIo io_;
    std::shared_ptr<const TlsConfig> server_config_;
    std::shared_ptr<const TlsConfig> client_config_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::array<std::uint8_t, 32> retry_secret_{};

    // Looked up with a view of the packet's bytes, so that routing a packet allocates nothing.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
    };
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>, CidHash, std::equal_to<>> routes_;
    // Connections that still count as alive, keyed by their address.
    std::unordered_map<const ConnectionCore*, std::shared_ptr<ConnectionCore>> connections_;
    std::atomic<std::size_t> connections_held_{0};
    std::vector<std::weak_ptr<ConnectionCore>> waiting_to_send_;
    bool waiting_writable_ = false;

    std::deque<std::shared_ptr<ConnectionCore>> incoming_;
    StrandEvent incoming_event_;
    bool accepting_ = true;
    bool handle_released_ = false;
    bool shut_down_ = false;

    std::vector<std::uint8_t> receive_buffer_;
};

}  // namespace brivel::transport
