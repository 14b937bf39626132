/*
 * Starts the servers that end-to-end tests talk to (a relay, a signaling server and a STUN-only
 * coturn), each as a child process, optionally inside a named network namespace. The relay and
 * signaling programs print the addresses they bound on their first output lines; these are parsed
 * and kept, so that `start_again` can kill a process and bring it back on the same addresses.
 * Coturn prints nothing that is read, so it is probed with STUN requests until it answers.
 * `TestServers::start` makes one token key file shared by relay and signaling, starts the relay,
 * can put a faulty UDP link in front of it, and hands the resulting relay list to signaling.
 */
#include "test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "ready_wait.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;

// How long a server may take to say where it listens, or to answer, before `test::ready_limit` scales it: at
// once on a quiet machine.
constexpr std::chrono::seconds start_limit{30};

// An empty folder gives an empty path, not a bare `name` that would resolve against the working
// directory.
std::filesystem::path log_in(const std::filesystem::path& folder, std::string_view name) {
    return folder.empty() ? std::filesystem::path{} : folder / name;
}

// "<prefix>ADDRESS" from one output line, or nothing.
std::optional<std::string> after_prefix(const std::optional<std::string>& line, std::string_view prefix) {
    if (!line || !line->starts_with(prefix)) return std::nullopt;
    return line->substr(prefix.size());
}

// Whether a STUN Binding Request to ip:port is answered within 200 ms.
bool stun_answers(const std::string& ip, unsigned short port) {
    // SOCK_CLOEXEC keeps child processes started meanwhile from inheriting the probe socket.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        ::close(socket);
        return false;
    }
    // Binding Request, no attributes, the magic cookie, a fixed transaction ID.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    // Bytes 8 to 19 get their own index as value, so every probe uses the same ID.
    for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i);
    bool answered = false;
    if (::sendto(socket, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
        static_cast<ssize_t>(request.size())) {
        pollfd ready{socket, POLLIN, 0};
        // Any readable datagram counts as an answer; its content is not checked. A timeout (0) or
        // an error (-1) both mean no answer.
        answered = ::poll(&ready, 1, 200) == 1;
    }
    ::close(socket);
    return answered;
}

// The same question asked from inside a network namespace: a thread of its own enters it, since a network
// namespace belongs to the thread that joins it.
bool stun_answers(const ServerPlace& place, unsigned short port) {
    // Without a namespace, the probe runs on the calling thread.
    if (!place.network_namespace) return stun_answers(place.ip, port);
    bool answered = false;
    // The thread is joined before returning, so capturing `answered` and `place` by reference
    // stays valid; only that thread changes namespace, and the caller's stays as it was.
    std::thread([&] {
        const int space = ::open(("/run/netns/" + *place.network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        // A namespace that cannot be opened counts as no answer, so the caller's polling simply
        // tries again.
        if (space < 0) return;
        if (::setns(space, CLONE_NEWNET) == 0) answered = stun_answers(place.ip, port);
        ::close(space);
    }).join();
    return answered;
}

// `arguments` with --token-key-file when there is a key file.
std::vector<std::string> with_key(std::vector<std::string> arguments, const RelayTokenKeyFile* key_file) {
    // Without a key file, the arguments go through unchanged.
    if (key_file) {
        arguments.push_back("--token-key-file");
        arguments.push_back(key_file->path().string());
    }
    return arguments;
}

// brivel-relay listening on the two addresses (port 0: any), with the addresses it bound.
std::expected<std::tuple<ChildProcess, std::string, std::string>, std::string> run_relay(
    const ServerPlace& place, const std::filesystem::path& error_log, const std::string& udp, const std::string& tcp,
    const RelayTokenKeyFile* key_file) {
    auto process = ChildProcess::start(with_key({BRIVEL_RELAY_PROGRAM, "--udp", udp, "--tcp", tcp}, key_file),
                                       error_log, place.network_namespace);
    if (!process) return std::unexpected(process.error());
    // The relay must print its UDP line before its TCP line; a missing or reordered line fails the
    // start.
    auto bound_udp = after_prefix(process->read_line(start_limit), "listening udp ");
    auto bound_tcp = after_prefix(process->read_line(start_limit), "listening tcp ");
    if (!bound_udp || !bound_tcp) return std::unexpected(std::string("brivel-relay did not print its addresses"));
    return std::tuple{std::move(*process), std::move(*bound_udp), std::move(*bound_tcp)};
}

// brivel-signaling listening on `listen` (port 0: any), with its "ws://IP:PORT/ws" address.
std::expected<std::pair<ChildProcess, std::string>, std::string> run_signaling(const ServerPlace& place,
                                                                               const std::string& listen,
                                                                               const std::string& relays,
                                                                               const std::filesystem::path& error_log,
                                                                               const RelayTokenKeyFile* key_file) {
    auto process = ChildProcess::start(
        with_key({BRIVEL_SIGNALING_PROGRAM, "--listen", listen, "--relays", relays, "--threads", "2"}, key_file),
        error_log, place.network_namespace);
    if (!process) return std::unexpected(process.error());
    auto address = after_prefix(process->read_line(start_limit), "listening ws ");
    if (!address) return std::unexpected(std::string("brivel-signaling did not print its address"));
    return std::pair{std::move(*process), std::move(*address)};
}

}  // namespace

RelayTokenKeyFile::RelayTokenKeyFile() {
    // mkstemp replaces the X's in place, so `pattern` holds the real file name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-relay-key-XXXXXX").string();
    const int handle = ::mkstemp(pattern.data());  // readable by this user only
    if (handle < 0) throw std::runtime_error("cannot make a relay token key file");
    path_ = pattern;
    std::random_device random;
    std::string text;
    // Masking keeps one byte of each random value: 32 bytes become 64 hex digits plus a newline.
    for (int i = 0; i < 32; ++i) text += fmt::format("{:02x}", random() & 0xFF);
    text += '\n';
    const bool written = ::write(handle, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(handle);
    if (!written) throw std::runtime_error("cannot write the relay token key file");
}

RelayTokenKeyFile::~RelayTokenKeyFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::expected<RelayProcess, std::string> RelayProcess::start(const ServerPlace& place,
                                                             const std::filesystem::path& error_log,
                                                             std::shared_ptr<const RelayTokenKeyFile> key_file) {
    const auto any_port = fmt::format("{}:0", place.ip);
    auto relay = run_relay(place, error_log, any_port, any_port, key_file.get());
    if (!relay) return std::unexpected(relay.error());
    auto& [process, udp, tcp] = *relay;
    return RelayProcess(std::move(process), std::move(udp), std::move(tcp), place, error_log, std::move(key_file));
}

std::expected<void, std::string> RelayProcess::start_again() {
    // The restart uses the bound `udp_` and `tcp_` addresses, so the relay list that signaling
    // already hands out stays valid.
    process_.kill();
    // The UDP port is free once the old process is gone; the TCP listener reuses its address.
    for (auto waited = 0ms;; waited += 200ms) {
        auto relay = run_relay(place_, error_log_, udp_, tcp_, key_file_.get());
        if (relay) {
            process_ = std::move(std::get<0>(*relay));
            return {};
        }
        // The last error is returned once the scaled limit has been waited; with an unscaled 30 s
        // limit that is at most 151 attempts, 200 ms apart.
        if (waited >= test::ready_limit(start_limit)) return std::unexpected(relay.error());
        std::this_thread::sleep_for(200ms);
    }
}

std::expected<SignalingProcess, std::string> SignalingProcess::start(
    const ServerPlace& place, const std::string& relays, const std::filesystem::path& error_log,
    std::shared_ptr<const RelayTokenKeyFile> key_file) {
    auto server = run_signaling(place, fmt::format("{}:0", place.ip), relays, error_log, key_file.get());
    if (!server) return std::unexpected(server.error());
    auto& [process, listen] = *server;
    auto url = fmt::format("ws://{}/ws", listen);
    return SignalingProcess(std::move(process), std::move(url), std::move(listen), place, relays, error_log,
                            std::move(key_file));
}

std::expected<void, std::string> SignalingProcess::start_again() {
    process_.kill();
    for (auto waited = 0ms;; waited += 200ms) {
        // `listen_` is the bound address, not the port-0 request, so the URL clients already use
        // still reaches the new process.
        auto server = run_signaling(place_, listen_, relays_, error_log_, key_file_.get());
        if (server) {
            process_ = std::move(server->first);
            return {};
        }
        if (waited >= test::ready_limit(start_limit)) return std::unexpected(server.error());
        std::this_thread::sleep_for(200ms);
    }
}

std::expected<CoturnProcess, std::string> CoturnProcess::start(const std::filesystem::path& folder,
                                                               const ServerPlace& place) {
    std::filesystem::create_directories(folder);
    // Inside a namespace the fixed STUN port 3478 is used; elsewhere a free port is looked up, and
    // 0 means none was found.
    const unsigned short port = place.network_namespace ? 3478 : free_udp_port();
    if (port == 0) return std::unexpected(std::string("no free UDP port for coturn"));
    const auto files = folder.string();
    auto process = ChildProcess::start(
        {"turnserver", "-n", "--stun-only", "--listening-ip=" + place.ip, fmt::format("--listening-port={}", port),
         "--no-tls", "--no-dtls", "--no-cli", "--pidfile=" + files + "/turnserver.pid", "--userdb=" + files + "/turndb",
         "--log-file=" + files + "/turn.log", "--no-stdout-log", "--simple-log"},
        {}, place.network_namespace);
    if (!process) return std::unexpected(process.error());
    // Each round costs up to 200 ms of probing plus the 100 ms pause, so fewer rounds than
    // limit/100 ms may run before giving up.
    for (auto waited = 0ms; waited < test::ready_limit(start_limit); waited += 100ms) {
        if (stun_answers(place, port)) {
            return CoturnProcess(std::move(*process), fmt::format("{}:{}", place.ip, port));
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(std::string("coturn did not answer STUN"));
}

std::expected<TestServers, std::string> TestServers::start(RelayList relays, const ServerPlace& place,
                                                           const std::filesystem::path& log_folder,
                                                           LinkFaults udp_link_faults) {
    // With an empty log folder nothing is created, and `log_in` gives empty log paths.
    if (!log_folder.empty()) std::filesystem::create_directories(log_folder);
    std::shared_ptr<const RelayTokenKeyFile> key_file;
    try {
        // One key file is shared by relay and signaling; it is removed when the last of its owners
        // goes.
        key_file = std::make_shared<const RelayTokenKeyFile>();
    } catch (const std::runtime_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    auto relay = RelayProcess::start(place, log_in(log_folder, "relay.log"), key_file);
    if (!relay) return std::unexpected(relay.error());
    std::unique_ptr<FaultyUdpLink> udp_link;
    // The faulty link is made only when some fault is asked for; signaling then advertises the
    // link's address instead of the relay's own UDP address.
    if (udp_link_faults.any()) {
        try {
            udp_link = std::make_unique<FaultyUdpLink>(relay->udp(), udp_link_faults);
        } catch (const std::runtime_error& error) {
            return std::unexpected(std::string(error.what()));
        }
    }
    std::string list;
    switch (relays) {
        case RelayList::UdpThenTcp:
            list = fmt::format("udp://{},tcp://{}", udp_link ? udp_link->address() : relay->udp(), relay->tcp());
            break;
        case RelayList::DeadUdpThenTcp:
            // A UDP entry on a free port where nothing listens, so clients find the UDP relay dead
            // and must go on to TCP.
            list = fmt::format("udp://{}:{},tcp://{}", place.ip, free_udp_port(), relay->tcp());
            break;
    }
    auto signaling = SignalingProcess::start(place, list, log_in(log_folder, "signaling.log"), key_file);
    if (!signaling) return std::unexpected(signaling.error());
    // The relay list is kept together with the processes that serve it.
    return TestServers(std::move(*relay), std::move(udp_link), std::move(*signaling), std::move(list));
}

}  // namespace brivel::e2e
