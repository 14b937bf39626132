// The TCP relay: a client opens a connection and sends its 16-byte token first; the two connections of one
// token are paired and every frame (16-bit big-endian length, then one datagram) passes from one to the other.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brivel/relay_server/relay_limits.hpp"
#include "brivel/relay_server/relay_token_policy.hpp"

namespace brivel::relay_server {

class TcpRelay {
public:
    // Binds and listens; nothing is accepted before `start`. The error is the system's text.
    [[nodiscard]] static std::expected<std::shared_ptr<TcpRelay>, std::string> bind(
        boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint address, TcpRelayLimits limits = {},
        RelayTokenPolicy tokens = {});
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    boost::asio::ip::tcp::endpoint local_address() const;
    void start();
    // Stops listening and closes every connection; safe from any thread.
    void stop();

    struct State;

private:
    explicit TcpRelay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace brivel::relay_server
