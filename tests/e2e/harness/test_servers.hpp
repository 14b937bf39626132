// The servers of an end-to-end run, each a child process on loopback (or inside a network namespace the
// test made): our relay (UDP and TCP), our signaling server with a relay list, and coturn as the STUN server.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "faulty_udp_link.hpp"

namespace brivel::e2e {

// A file holding a fresh relay token key, as `--token-key-file` of both servers reads it; removed with the
// object. The relay and the signaling server of one run share it, so the relay accepts only the tokens
// that server makes.
class RelayTokenKeyFile {
public:
    RelayTokenKeyFile();
    ~RelayTokenKeyFile();
    RelayTokenKeyFile(const RelayTokenKeyFile&) = delete;
    RelayTokenKeyFile& operator=(const RelayTokenKeyFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Where a server listens and, optionally, the network namespace it runs in.
struct ServerPlace {
    std::string ip = "127.0.0.1";
    std::optional<std::string> network_namespace;
};

// brivel-relay with both relays on port 0 of `place.ip`; the chosen addresses are read from its output. With
// a key file it relays only the tokens made under that key; without one it is open.
class RelayProcess {
public:
    [[nodiscard]] static std::expected<RelayProcess, std::string> start(
        const ServerPlace& place, const std::filesystem::path& error_log = {},
        std::shared_ptr<const RelayTokenKeyFile> key_file = nullptr);
    const std::string& udp() const { return udp_; }  // "IP:PORT"
    const std::string& tcp() const { return tcp_; }

    // Kills the relay (SIGKILL), as when it dies: every session relayed through it loses its path at once.
    void kill() { process_.kill(); }
    // After `kill`: the relay again, on the same two addresses, so that the relay list still names it.
    [[nodiscard]] std::expected<void, std::string> start_again();

private:
    RelayProcess(ChildProcess process, std::string udp, std::string tcp, ServerPlace place,
                 std::filesystem::path error_log, std::shared_ptr<const RelayTokenKeyFile> key_file)
        : process_(std::move(process)),
          udp_(std::move(udp)),
          tcp_(std::move(tcp)),
          place_(std::move(place)),
          error_log_(std::move(error_log)),
          key_file_(std::move(key_file)) {}
    ChildProcess process_;
    std::string udp_;
    std::string tcp_;
    ServerPlace place_;
    std::filesystem::path error_log_;
    std::shared_ptr<const RelayTokenKeyFile> key_file_;
};

// brivel-signaling on port 0 of `place.ip`, plain ws, handing `relays` to every session, with tokens made
// under the key of `key_file` when given.
class SignalingProcess {
public:
    [[nodiscard]] static std::expected<SignalingProcess, std::string> start(
        const ServerPlace& place, const std::string& relays, const std::filesystem::path& error_log = {},
        std::shared_ptr<const RelayTokenKeyFile> key_file = nullptr);
    const std::string& url() const { return url_; }  // "ws://IP:PORT/ws"

    // Kills the server (SIGKILL): every PC loses its connection, and the server forgets every session.
    void kill() { process_.kill(); }
    // After `kill`: the server again, on the same address, so that the PCs find it where they look.
    [[nodiscard]] std::expected<void, std::string> start_again();

private:
    SignalingProcess(ChildProcess process, std::string url, std::string listen, ServerPlace place, std::string relays,
                     std::filesystem::path error_log, std::shared_ptr<const RelayTokenKeyFile> key_file)
        : process_(std::move(process)),
          url_(std::move(url)),
          listen_(std::move(listen)),
          place_(std::move(place)),
          relays_(std::move(relays)),
          error_log_(std::move(error_log)),
          key_file_(std::move(key_file)) {}
    ChildProcess process_;
    std::string url_;
    std::string listen_;  // "IP:PORT"
    ServerPlace place_;
    std::string relays_;
    std::filesystem::path error_log_;
    std::shared_ptr<const RelayTokenKeyFile> key_file_;
};

// coturn answering STUN only, on a free UDP port of 127.0.0.1, or on port 3478 of `place.ip` inside the
// network namespace of `place` (a fresh namespace has every port free); its files live in `folder`.
class CoturnProcess {
public:
    [[nodiscard]] static std::expected<CoturnProcess, std::string> start(const std::filesystem::path& folder,
                                                                         const ServerPlace& place = {});
    const std::string& entry() const { return entry_; }  // "IP:PORT", for BRIVEL_STUN

private:
    CoturnProcess(ChildProcess process, std::string entry) : process_(std::move(process)), entry_(std::move(entry)) {}
    ChildProcess process_;
    std::string entry_;
};

// Which relays the signaling server names.
enum class RelayList {
    UdpThenTcp,      // the running UDP relay, then the TCP relay
    DeadUdpThenTcp,  // a UDP port where nothing answers, then the TCP relay
};

// A relay and a signaling server pointing at it, sharing a fresh relay token key: the relay carries only
// the sessions this signaling server set up. With `udp_link_faults`, the UDP relay is named by the
// address of a faulty link in front of it (loopback only), so that every relayed datagram crosses that link.
class TestServers {
public:
    [[nodiscard]] static std::expected<TestServers, std::string> start(RelayList relays = RelayList::UdpThenTcp,
                                                                       const ServerPlace& place = {},
                                                                       const std::filesystem::path& log_folder = {},
                                                                       LinkFaults udp_link_faults = {});
    const std::string& url() const { return signaling_.url(); }
    const std::string& relays() const { return relays_; }
    const RelayProcess& relay() const { return relay_; }
    RelayProcess& relay() { return relay_; }
    SignalingProcess& signaling() { return signaling_; }
    // The faulty link in front of the UDP relay, when one was asked for.
    const FaultyUdpLink* udp_link() const { return udp_link_.get(); }

private:
    TestServers(RelayProcess relay, std::unique_ptr<FaultyUdpLink> udp_link, SignalingProcess signaling,
                std::string relays)
        : relay_(std::move(relay)),
          udp_link_(std::move(udp_link)),
          signaling_(std::move(signaling)),
          relays_(std::move(relays)) {}
    RelayProcess relay_;
    std::unique_ptr<FaultyUdpLink> udp_link_;
    SignalingProcess signaling_;
    std::string relays_;
};

}  // namespace brivel::e2e
