/*
 * Relays UDP between clients and one server on a thread of its own, losing client-to-server
 * datagrams with the configured probability and holding the rest for a fixed delay. Each client
 * address gets its own socket connected to the server, so the server sees distinct sources.
 * Replies are sent back at once from the front socket the clients talk to. Only that thread
 * touches the client map and the queue while it runs; the counters are atomic so other threads can
 * read them. The destructor wakes the thread through an eventfd, joins it and only then closes the
 * sockets.
 */
#include "faulty_udp_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace brivel::e2e {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in parse_ipv4(const std::string& text) {
    const auto colon = text.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (colon == std::string::npos || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("faulty link: not an IPv4 address: " + text);
    }
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
    return address;
}

// A non-blocking UDP socket; -1 with errno set when none can be made.
int udp_socket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The IPv4 address and port, both in network byte order, are packed into 48 bits, so each address
// and port pair has its own key.
std::uint64_t key_of(const sockaddr_in& address) {
    return (static_cast<std::uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

}  // namespace

// Held through a `unique_ptr`, so the thread's raw pointer stays valid for the object's whole
// life, even if the link itself moves.
struct FaultyUdpLink::Parts {
    struct Pending {
        Clock::time_point due;
        int fd;  // the client's socket towards the server
        std::vector<std::uint8_t> data;
    };
    struct Client {
        int fd;
        sockaddr_in address;
    };

    LinkFaults faults;
    sockaddr_in server{};
    int front = -1;
    int wake = -1;
    std::uint16_t port = 0;
    std::map<std::uint64_t, Client> clients;  // by client address
    std::deque<Pending> pending;              // one fixed delay keeps them in due order
    // A fixed seed makes the loss pattern the same on every run for the same sequence of
    // datagrams.
    std::mt19937_64 random{20261212};
    std::bernoulli_distribution lose;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> delivered{0};
    std::thread thread;

    // A datagram that is not lost is copied and becomes due `faults.delay` from now.
    void take(int fd, const std::uint8_t* data, std::size_t size) {
        if (lose(random)) {
            ++dropped;
            return;
        }
        pending.push_back({Clock::now() + faults.delay, fd, {data, data + size}});
    }

    // Each due datagram leaves through its client's connected socket. Since all delays are equal,
    // the front of the queue is always the earliest due.
    void send_due() {
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            const auto& next = pending.front();
            ::send(next.fd, next.data.data(), next.data.size(), 0);
            ++delivered;
            pending.pop_front();
        }
    }

    // The socket towards the server for that client, made on its first datagram; null when none can be made.
    const Client* client_for(const sockaddr_in& address) {
        const auto found = clients.find(key_of(address));
        if (found != clients.end()) return &found->second;
        // `connect` fixes the server as the destination, so `send` in `send_due` needs no address.
        const int fd = udp_socket();
        if (fd < 0) return nullptr;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            ::close(fd);
            return nullptr;
        }
        // Pointers into a `std::map` stay valid when other entries are inserted, which
        // `polled_clients` and the queued descriptors rely on.
        return &clients.emplace(key_of(address), Client{fd, address}).first->second;
    }

    // The poll set is rebuilt every round because new clients appear. Entry 0 is the wake eventfd,
    // entry 1 the front socket, and entry i + 2 matches `polled_clients[i]`.
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        std::vector<pollfd> polled;
        std::vector<const Client*> polled_clients;
        for (;;) {
            polled.assign({{wake, POLLIN, 0}, {front, POLLIN, 0}});
            polled_clients.clear();
            for (const auto& [key, client] : clients) {
                polled.push_back({client.fd, POLLIN, 0});
                polled_clients.push_back(&client);
            }
            // Waits until the earliest datagram is due, rounded up so poll does not wake too
            // early: 2.3 ms left gives 3 ms. With nothing queued it waits with no limit.
            int timeout = -1;
            if (!pending.empty()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
            // The destructor's write to the eventfd is the only way the loop ends normally.
            if (polled[0].revents != 0) return;
            if (polled[1].revents & POLLIN) {
                // The socket is non-blocking, so it is drained until `recvfrom` fails with no more
                // data.
                for (;;) {
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    const auto got =
                        ::recvfrom(front, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                    if (got < 0) break;
                    if (const Client* client = client_for(from)) {
                        take(client->fd, buffer.data(), static_cast<std::size_t>(got));
                    }
                }
            }
            // A reply goes out from the front socket to the client's saved address, so the client
            // sees it coming from the link's own address.
            for (std::size_t i = 0; i < polled_clients.size(); ++i) {
                if (!(polled[i + 2].revents & POLLIN)) continue;
                for (;;) {
                    const auto got = ::recv(polled_clients[i]->fd, buffer.data(), buffer.size(), 0);
                    if (got < 0) break;
                    const auto& client = polled_clients[i]->address;
                    ::sendto(front, buffer.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<const sockaddr*>(&client), sizeof client);
                }
            }
            // Runs after reading, so datagrams taken this round go out at once when the delay is
            // zero.
            send_due();
        }
    }
};

// The front socket is bound to a kernel-chosen loopback port. The thread starts last, once every
// field it reads is set.
FaultyUdpLink::FaultyUdpLink(const std::string& server, LinkFaults faults) : parts_(std::make_unique<Parts>()) {
    parts_->faults = faults;
    parts_->lose = std::bernoulli_distribution(faults.loss);
    parts_->server = parse_ipv4(server);
    parts_->front = udp_socket();
    if (parts_->front < 0) throw std::runtime_error(fmt::format("faulty link: socket: {}", std::strerror(errno)));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(parts_->front, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(parts_->front, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(parts_->front);
        throw std::runtime_error(fmt::format("faulty link: bind: {}", std::strerror(errno)));
    }
    parts_->port = ntohs(local.sin_port);
    parts_->wake = ::eventfd(0, EFD_CLOEXEC);
    parts_->thread = std::thread([parts = parts_.get()] { parts->run(); });
}

// The thread is joined before any socket is closed, so it never polls or sends on a closed
// descriptor.
FaultyUdpLink::~FaultyUdpLink() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(parts_->wake, &one, sizeof one);
    parts_->thread.join();
    for (const auto& [key, client] : parts_->clients) ::close(client.fd);
    ::close(parts_->front);
    ::close(parts_->wake);
}

std::string FaultyUdpLink::address() const {
    return fmt::format("127.0.0.1:{}", parts_->port);
}

std::uint64_t FaultyUdpLink::dropped() const {
    return parts_->dropped.load();
}

std::uint64_t FaultyUdpLink::delivered() const {
    return parts_->delivered.load();
}

}  // namespace brivel::e2e
