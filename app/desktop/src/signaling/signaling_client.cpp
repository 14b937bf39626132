/*
 * Writes to the signaling websocket one message at a time under writer_lock_. A failed write or
 * ping calls mark_dead before the websocket error is returned.
 */
#include "brivel/app/signaling/signaling_client.hpp"

namespace brivel::app {

boost::asio::awaitable<std::expected<void, SignalingError>> signaling_send(SignalingClient& client,
                                                                           const signaling::SignalingRequest& request) {
    // Encoded before taking the lock, so the lock is held only for the write.
    auto payload = signaling::encode_signaling_request(request);
    auto guard = co_await client.writer_lock_.lock();
    if (auto error = co_await client.writer_->write_binary(std::move(payload))) {
        client.mark_dead();
        co_return std::unexpected(SignalingError::websocket(error));
    }
    co_return std::expected<void, SignalingError>{};
}

boost::asio::awaitable<std::expected<void, SignalingError>> signaling_ping(SignalingClient& client) {
    auto guard = co_await client.writer_lock_.lock();
    if (auto error = co_await client.writer_->ping()) {
        client.mark_dead();
        co_return std::unexpected(SignalingError::websocket(error));
    }
    co_return std::expected<void, SignalingError>{};
}

SignalingEvents subscribe(const SignalingClient& client) {
    return client.events_.subscribe();
}

}  // namespace brivel::app
