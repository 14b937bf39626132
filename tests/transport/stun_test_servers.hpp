// STUN peers for tests, all on 127.0.0.1: a real one (coturn, started for the test) and small hand-made ones
// that answer with whatever datagrams a test asks for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/transport/stun.hpp"
#include "brivel/transport/udp_socket.hpp"

namespace brivel::transport::test {

// The datagrams to send back for one Binding Request, given its transaction id and where it came from.
using StunReply = std::function<std::vector<std::vector<std::uint8_t>>(const StunTransactionId& transaction,
                                                                       const boost::asio::ip::udp::endpoint& from)>;

// Answers the first Binding Request it receives, then stops; given `after`, it answers only once that server
// has answered, so that its answer comes second however the threads run.
class FakeStunServer {
public:
    explicit FakeStunServer(StunReply reply, const FakeStunServer* after = nullptr);
    ~FakeStunServer();

    std::string entry() const;  // "127.0.0.1:<port>"
    // Whether a Binding Request came; one already sent may wait for this server's thread, for as long as a hang
    // bound.
    bool asked() const;

private:
    UdpSocketHandle socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> asked_{false};
    std::atomic<bool> answered_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// coturn in STUN-only mode on 127.0.0.1, with its own files in a temporary folder.
class Coturn {
public:
    Coturn();
    ~Coturn();
    bool running() const { return pid_ > 0 && ready_; }
    std::string entry() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string folder_;
    bool ready_ = false;
};

// Building blocks of answers.
struct StunAnswer {
    std::uint16_t type = 0x0101;
    std::uint32_t cookie = stun_magic_cookie;
    StunTransactionId transaction{};
    std::vector<std::uint8_t> attributes;

    StunAnswer& attribute(std::uint16_t attribute_type, const std::vector<std::uint8_t>& value, bool pad = true);
    StunAnswer& xor_mapped(const boost::asio::ip::udp::endpoint& address);
    std::vector<std::uint8_t> bytes() const;
};

}  // namespace brivel::transport::test
