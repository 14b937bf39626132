// One registered signaling connection, shared by everyone who uses it: its writer half behind a lock, the
// broadcast of the events its reader decodes, the exchange lock, and whether it is still alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/signaling/signaling_error.hpp"
#include "brivel/async/async_mutex.hpp"
#include "brivel/async/broadcast.hpp"
#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling/websocket_client.hpp"

namespace brivel::app {

inline constexpr std::size_t signaling_event_capacity = 64;

using SignalingEventSender = async::BroadcastSender<signaling::SignalingEvent>;
using SignalingEvents = async::BroadcastReceiver<signaling::SignalingEvent>;

// What a registration yields, before it becomes a client.
struct SignalingParts {
    std::shared_ptr<signaling::WebSocketClient> writer;
    SignalingEventSender events;
    std::shared_ptr<std::atomic<bool>> alive;
    std::uint64_t id = 0;
};

class SignalingClient {
public:
    explicit SignalingClient(SignalingParts parts)
        : writer_(std::move(parts.writer)),
          events_(std::move(parts.events)),
          alive_(std::move(parts.alive)),
          id_(parts.id) {}
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // This PC's ID as the server gave it on this connection.
    std::uint64_t id() const { return id_; }
    // True from the registration on, until a write, a ping or the reading fails; never true again after.
    bool alive() const { return alive_->load(); }
    // Gives the connection up and closes it. Left open, it would still answer the server's pings, and the
    // server keeps a PC's ID for a connection that answers: this PC's next registration would be refused
    // until the old connection fell silent, and offers reaching it could not be answered.
    void mark_dead() {
        alive_->store(false);
        writer_->close();
    }

    // Held around one request and the wait for its answer, where no other such exchange may be in flight.
    async::AsyncMutex& exchange() { return exchange_; }
    // Set once the server has shown that it cannot answer `Presence`.
    std::atomic<bool>& presence_unsupported() { return presence_unsupported_; }

private:
    friend boost::asio::awaitable<std::expected<void, SignalingError>> signaling_send(
        SignalingClient& client, const signaling::SignalingRequest& request);
    friend boost::asio::awaitable<std::expected<void, SignalingError>> signaling_ping(SignalingClient& client);
    friend SignalingEvents subscribe(const SignalingClient& client);

    std::shared_ptr<signaling::WebSocketClient> writer_;
    async::AsyncMutex writer_lock_;
    SignalingEventSender events_;
    async::AsyncMutex exchange_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::uint64_t id_;
    std::atomic<bool> presence_unsupported_{false};
};

// Writes one request under the writer lock; requests of different tasks never interleave and leave in the
// order the tasks got the lock. A failure marks the client dead before it is returned.
boost::asio::awaitable<std::expected<void, SignalingError>> signaling_send(SignalingClient& client,
                                                                           const signaling::SignalingRequest& request);

// A WebSocket ping with an empty payload, under the writer lock; a failure marks the client dead.
boost::asio::awaitable<std::expected<void, SignalingError>> signaling_ping(SignalingClient& client);

// Every event the reader decodes from now on. Subscribe before sending the request an answer belongs to.
SignalingEvents subscribe(const SignalingClient& client);

}  // namespace brivel::app
