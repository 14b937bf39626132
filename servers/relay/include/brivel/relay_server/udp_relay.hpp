// The UDP relay: clients join with a token (after echoing a cookie), the two clients of one token are
// paired, and every datagram that is not a control datagram passes unchanged from one to the other.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brivel/relay_server/relay_limits.hpp"
#include "brivel/relay_server/relay_token_policy.hpp"

namespace brivel::relay_server {

class UdpRelay {
public:
    // Binds the relay's socket; nothing is received before `start`. The error is the system's text.
    [[nodiscard]] static std::expected<std::shared_ptr<UdpRelay>, std::string> bind(
        boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint address, UdpRelayLimits limits = {},
        RelayTokenPolicy tokens = {});
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    boost::asio::ip::udp::endpoint local_address() const;
    void start();
    // Closes the socket and forgets every client; safe from any thread.
    void stop();

    struct State;

private:
    explicit UdpRelay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace brivel::relay_server
