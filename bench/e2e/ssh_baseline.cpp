/*
 * Runs a private sshd on a free loopback port, with its keys, configuration and log in a folder
 * the caller names, and times rsync and scp copies to it. start makes a host key and a client key,
 * authorizes the client key, writes a configuration that allows only key login, launches sshd in
 * the foreground, then polls the port until it accepts a TCP connection. rsync and scp build their
 * command lines from the same ssh options, which leave out the user's own ssh configuration and
 * known hosts, create the target folder, and hand the command to timed, which flushes pending
 * writes and measures the child's whole run.
 */
#include "ssh_baseline.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace brivel::bench {
namespace {

using namespace std::chrono_literals;

// A single connect attempt to the loopback port; true means something is listening there, and the
// socket is closed either way.
bool accepts_connections(unsigned short port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

std::string user_name() {
    const char* user = std::getenv("USER");
    // An unset or empty USER falls back to "root" when running as euid 0, otherwise to "nobody".
    return user != nullptr && *user != '\0' ? user : (::geteuid() == 0 ? "root" : "nobody");
}

}  // namespace

std::expected<PrivateSshd, std::string> PrivateSshd::start(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto log = folder / "ssh.log";
    for (const auto* key : {"host_key", "client_key"}) {
        // Each key is written quietly (-q) as an ed25519 pair beside its .pub file; the first
        // failure stops start and points at the log.
        if (!e2e::run_to_end({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / key).string()}, log)) {
            return std::unexpected(fmt::format("ssh-keygen failed (see {})", log.string()));
        }
    }
    std::filesystem::copy_file(folder / "client_key.pub", folder / "authorized_keys");
    // sshd insists on its privilege-separation folder.
    std::error_code ignored;
    // Errors are ignored here; if the folder cannot be made, sshd's own start fails and shows in
    // the log.
    std::filesystem::create_directories("/run/sshd", ignored);

    // The port is chosen before sshd binds it, and the same number goes into the configuration and
    // into every later ssh option list.
    const auto port = e2e::free_tcp_port();
    const auto config = folder / "sshd_config";
    // StrictModes no stops sshd checking the permissions of the key files in this folder; only
    // public-key login is enabled, and sftp is served in-process for scp.
    std::ofstream(config) << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nPidFile {}\nStrictModes no\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
        "Subsystem sftp internal-sftp\n",
        port, (folder / "host_key").string(), (folder / "authorized_keys").string(), (folder / "sshd.pid").string());
    // -D keeps sshd in the foreground so it stays the child this object owns, and -e sends its log
    // to standard error.
    auto process = e2e::ChildProcess::start({"/usr/sbin/sshd", "-f", config.string(), "-D", "-e"}, log);
    if (!process) return std::unexpected(process.error());
    // Polls every 50 ms for up to 10 s, about 200 attempts, and returns as soon as the port
    // answers.
    for (auto waited = 0ms; waited < 10s; waited += 50ms) {
        if (accepts_connections(port)) return PrivateSshd(std::move(*process), folder, port);
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected(fmt::format("sshd did not start (see {})", log.string()));
}

// ssh takes the port as -p and scp as -P, hence the parameter; -F /dev/null ignores the user's
// configuration, the known hosts file lives in folder_, and BatchMode stops any prompt from
// blocking the run.
std::vector<std::string> PrivateSshd::ssh_options(const char* port_flag) const {
    return {"-F",      "/dev/null",
            "-i",      (folder_ / "client_key").string(),
            "-o",      "UserKnownHostsFile=" + (folder_ / "known_hosts").string(),
            "-o",      "StrictHostKeyChecking=no",
            "-o",      "BatchMode=yes",
            port_flag, std::to_string(port_)};
}

std::expected<std::chrono::nanoseconds, std::string> PrivateSshd::timed(std::vector<std::string> command) const {
    // Each copy starts with nothing left to write back from the one before.
    ::sync();
    // The measured span covers the whole child run, including the ssh handshake and key exchange.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = e2e::run_to_end(std::move(command), folder_ / "ssh.log");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ok) return std::unexpected(fmt::format("the copy failed (see {})", (folder_ / "ssh.log").string()));
    return took;
}

std::expected<std::chrono::nanoseconds, std::string> PrivateSshd::rsync(const std::filesystem::path& source,
                                                                        const std::filesystem::path& target,
                                                                        bool fsync) const {
    // rsync takes the remote shell as one string after -e, so the ssh options are joined with
    // spaces.
    std::string ssh = "ssh";
    for (const auto& option : ssh_options("-p")) ssh += " " + option;
    std::vector<std::string> command{"rsync", "-a", "-e", ssh};
    // --fsync has the receiver flush each file, matching the receiving side's flush before saving.
    if (fsync) command.push_back("--fsync");
    command.push_back(source.string());
    // The trailing slash names target as a folder, so source is copied into it.
    command.push_back(fmt::format("{}@127.0.0.1:{}/", user_name(), target.string()));
    // The server runs on this machine, so creating target locally prepares the remote path too.
    std::filesystem::create_directories(target);
    return timed(std::move(command));
}

std::expected<std::chrono::nanoseconds, std::string> PrivateSshd::scp(const std::filesystem::path& source,
                                                                      const std::filesystem::path& target) const {
    // -r lets source be a folder, and -c fixes the cipher to aes128-gcm.
    std::vector<std::string> command{"scp", "-q", "-r", "-c", "aes128-gcm@openssh.com"};
    for (auto& option : ssh_options("-P")) command.push_back(std::move(option));
    command.push_back(source.string());
    command.push_back(fmt::format("{}@127.0.0.1:{}/", user_name(), target.string()));
    std::filesystem::create_directories(target);
    return timed(std::move(command));
}

}  // namespace brivel::bench
