// A UDP forwarder on 127.0.0.1 that stands for a poor network link in front of a UDP server: each datagram a
// client sends is lost with a fixed probability and otherwise delivered after a fixed delay; the server's
// answers pass unharmed. Two clients talking through a relay behind it thus meet the faults once each way,
// as two PCs joined by a link with a lossy, slow queue at each end. Every client address gets a socket of
// its own towards the server, as behind a NAT, so the server tells the clients apart. Works without root or
// kernel queueing disciplines. It runs on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace brivel::e2e {

struct LinkFaults {
    double loss = 0;  // 0..1
    std::chrono::milliseconds delay{0};

    bool any() const { return loss > 0 || delay.count() > 0; }
};

class FaultyUdpLink {
public:
    // Listens on a free UDP port of 127.0.0.1 and forwards to `server` ("IP:PORT", IPv4). Throws
    // std::runtime_error when the sockets cannot be made.
    FaultyUdpLink(const std::string& server, LinkFaults faults);
    ~FaultyUdpLink();
    FaultyUdpLink(const FaultyUdpLink&) = delete;
    FaultyUdpLink& operator=(const FaultyUdpLink&) = delete;

    // "127.0.0.1:PORT", where clients send.
    std::string address() const;
    // Datagrams dropped and delivered so far.
    std::uint64_t dropped() const;
    std::uint64_t delivered() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace brivel::e2e
