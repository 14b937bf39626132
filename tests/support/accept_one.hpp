// The receiving PC's side of a session, reduced to what tests and benchmarks need: the first connection whose
// handshake completes and whose peer opens a stream becomes the session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::test {

inline boost::asio::awaitable<std::shared_ptr<transport::SessionTransport>> accept_one(
    std::shared_ptr<transport::QuicEndpoint> endpoint) {
    while (auto connection = co_await endpoint->accept()) {
        if (!co_await connection->handshake()) continue;
        auto stream = co_await connection->accept_bidi_stream();
        if (!stream) continue;
        co_return std::make_shared<transport::SessionTransport>(connection, std::move(stream->send),
                                                                std::move(stream->recv));
    }
    co_return nullptr;
}

}  // namespace brivel::test
