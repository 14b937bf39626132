/*
 * Test-only STUN peers and an answer builder. FakeStunServer answers one request on a loopback UDP
 * socket from a background thread, Coturn launches an external turnserver in STUN-only mode, and
 * StunAnswer encodes answers byte by byte. A FakeStunServer can be chained to another through
 * `after`, so its reply is sent only once that server has answered, which gives tests a fixed
 * order between servers. Both servers give an entry string in the host:port form of the server
 * list, and their destructors stop the thread or process and clean up.
 */
#include "stun_test_servers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "ready_wait.hpp"

extern char** environ;

namespace brivel::transport::test {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

namespace {

// Binding port 0 lets the system pick a free port; the socket closes on return, leaving the port
// for turnserver to take, and 0 means the bind failed.
std::uint16_t free_udp_port() {
    auto socket = UdpSocketHandle::bind({ip::address_v4::loopback(), 0});
    return socket ? socket->local_address()->port() : 0;
}

// Any received bytes count as an answer, without parsing; the 200 ms receive time-out keeps each
// probe short so the caller can retry.
bool binding_answered(std::uint16_t port) {
    auto socket = UdpSocketHandle::bind({ip::address_v4::loopback(), 0});
    if (!socket) return false;
    const timeval wait{0, 200'000};
    ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto request = stun_binding_request(new_stun_transaction_id());
    if (!socket->send_to(request, {ip::address_v4::loopback(), port})) return false;
    std::array<std::uint8_t, 600> answer{};
    return ::recv(socket->get(), answer.data(), answer.size(), 0) > 0;
}

// A receive time-out of `limit`.
timeval waiting(std::chrono::milliseconds limit) {
    // Splits the limit into whole seconds and the remaining microseconds, for example 1500 ms
    // gives {1, 500000}.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    return {static_cast<time_t>(seconds.count()),
            static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
}

}  // namespace

// If the bind fails, the object gets no socket and no thread, and the destructor has nothing to
// join.
FakeStunServer::FakeStunServer(StunReply reply, const FakeStunServer* after) {
    auto socket = UdpSocketHandle::bind({ip::address_v4::loopback(), 0});
    if (!socket) return;
    socket_ = std::move(*socket);
    port_ = socket_.local_address()->port();
    // The request comes at once; the limit only bounds a hang.
    const timeval wait = waiting(brivel::test::ready_limit(10s));
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // The thread serves one request and ends; reply turns the transaction id and sender into the
    // datagrams to send, which may be none or several.
    thread_ = std::thread([this, reply = std::move(reply), after] {
        std::array<std::uint8_t, 600> request{};
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        ssize_t size = -1;
        // A wait with a time-out ends early when the process is stopped and continued.
        do {
            size = ::recvfrom(socket_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                              &from_size);
        } while (size < 0 && errno == EINTR && !stopping_);
        // A negative size or anything shorter than a STUN header is not a request, so the thread
        // ends without setting asked_.
        if (size < static_cast<ssize_t>(stun_header_size)) return;
        asked_ = true;
        StunTransactionId transaction{};
        // Bytes 8 to 19 hold the transaction id, after the type, length and cookie.
        std::copy(request.begin() + 8, request.begin() + 20, transaction.begin());
        // Built from sockaddr_in, which holds only IPv4 senders, matching the loopback IPv4
        // socket.
        const ip::udp::endpoint sender(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
        while (after != nullptr && !after->answered_ && !stopping_) std::this_thread::sleep_for(1ms);
        // If stopping ended the wait before `after` answered, nothing is sent.
        if (after != nullptr && !after->answered_) return;
        for (const auto& datagram : reply(transaction, sender)) (void)socket_.send_to(datagram, sender);
        // Set only after every datagram has gone out, so a server chained on this one always sends
        // later.
        answered_ = true;
    });
}

FakeStunServer::~FakeStunServer() {
    if (thread_.joinable()) {
        // stopping_ is set before the shutdown, so a recvfrom woken by it is not retried and the
        // wait on `after` ends.
        stopping_ = true;
        ::shutdown(socket_.get(), SHUT_RDWR);
        thread_.join();
    }
}

bool FakeStunServer::asked() const {
    // Polls up to the ready limit, so a test can wait for the request to arrive instead of
    // checking only once.
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(10s);
    while (!asked_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return asked_;
}

std::string FakeStunServer::entry() const {
    return fmt::format("127.0.0.1:{}", port_);
}

// A fresh temporary folder holds the pid file, user database and log; on any setup failure the
// constructor returns early with only the members set so far.
Coturn::Coturn() {
    char pattern[] = "/tmp/brivel-coturn-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    port_ = free_udp_port();
    const std::string port = std::to_string(port_);
    std::vector<std::string> arguments{"turnserver",
                                       "-n",
                                       "--stun-only",
                                       "--listening-ip=127.0.0.1",
                                       "--listening-port=" + port,
                                       "--no-tls",
                                       "--no-dtls",
                                       "--no-cli",
                                       "--pidfile=" + folder_ + "/turnserver.pid",
                                       "--userdb=" + folder_ + "/turndb",
                                       "--log-file=" + folder_ + "/turn.log",
                                       "--no-stdout-log",
                                       "--simple-log"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to /dev/null in the child, so the server's output stays out of
    // the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "turnserver", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(15s);
    // Probes every 100 ms until an answer arrives or the 15 s ready limit passes.
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
        ready_ = binding_answered(port_);
        if (!ready_) std::this_thread::sleep_for(100ms);
    }
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        // Errors are ignored, so destruction never throws.
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string Coturn::entry() const {
    return fmt::format("127.0.0.1:{}", port_);
}

// Type and length are written big-endian, and the length counts the value without padding. Zeros
// then pad the whole attribute list to a multiple of 4, so a 3-byte value takes 4 + 3 + 1 bytes.
// With pad false the list stays unaligned, as one answer case needs.
StunAnswer& StunAnswer::attribute(std::uint16_t attribute_type, const std::vector<std::uint8_t>& value, bool pad) {
    attributes.push_back(static_cast<std::uint8_t>(attribute_type >> 8));
    attributes.push_back(static_cast<std::uint8_t>(attribute_type));
    attributes.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    attributes.push_back(static_cast<std::uint8_t>(value.size()));
    attributes.insert(attributes.end(), value.begin(), value.end());
    if (pad) {
        while (attributes.size() % 4 != 0) attributes.push_back(0);
    }
    return *this;
}

StunAnswer& StunAnswer::xor_mapped(const ip::udp::endpoint& address) {
    // Written out independently of the parser: port and address XORed with the cookie and transaction id.
    std::array<std::uint8_t, 16> key{};
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(stun_magic_cookie >> (24 - 8 * i));
    std::copy(transaction.begin(), transaction.end(), key.begin() + 4);
    // The port is XORed with the top 16 bits of the cookie.
    const auto port = static_cast<std::uint16_t>(address.port() ^ 0x2112);
    std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    if (address.address().is_v4()) {
        value[1] = 1;
        // IPv4 uses only the first four key bytes, which are the cookie; IPv6 uses all sixteen.
        for (std::size_t i = 0; i < 4; ++i) value.push_back(address.address().to_v4().to_bytes()[i] ^ key[i]);
    } else {
        value[1] = 2;
        for (std::size_t i = 0; i < 16; ++i) value.push_back(address.address().to_v6().to_bytes()[i] ^ key[i]);
    }
    return attribute(0x0020, value);
}

std::vector<std::uint8_t> StunAnswer::bytes() const {
    // The header length is the attribute list's size, so it matches the body unless a test
    // overwrites it afterwards.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                  static_cast<std::uint8_t>(attributes.size() >> 8),
                                  static_cast<std::uint8_t>(attributes.size())};
    // The cookie is written big-endian, most significant byte first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(cookie >> (24 - 8 * i)));
    out.insert(out.end(), transaction.begin(), transaction.end());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

}  // namespace brivel::transport::test
