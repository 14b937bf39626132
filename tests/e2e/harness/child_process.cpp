/*
 * Starts helper programs as child processes wired to pipes and owns them until they are stopped
 * and reaped. `start` forks and execs, and reports a failed exec back through a close-on-exec
 * pipe. `read_line` buffers standard output and cuts it into lines under a deadline. `write_line`,
 * `finish`, `stop` and `kill` drive standard input and end the child, and each leaves `pid_` and
 * the descriptors at -1 so a second call or the destructor does nothing. `run_to_end` runs a
 * program to completion with `posix_spawnp`, and the free-port helpers let the kernel pick an
 * unused loopback port.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "ready_wait.hpp"

// `posix_spawnp` in `run_to_end` takes the environment explicitly, so the process environment is
// passed through this global.
extern char** environ;

namespace brivel::e2e {

std::expected<ChildProcess, std::string> ChildProcess::start(std::vector<std::string> arguments,
                                                             const std::filesystem::path& error_log,
                                                             const std::optional<std::string>& network_namespace) {
    // A child that went away must not end this process when a line is written to it.
    static const bool ignoring_broken_pipes = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignoring_broken_pipes;
    // For example, {"server", "--flag"} in namespace "ns1" becomes {"ip", "netns", "exec", "ns1",
    // "server", "--flag"}.
    if (network_namespace) {
        std::vector<std::string> wrapped{"ip", "netns", "exec", *network_namespace};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        arguments = std::move(wrapped);
    }
    // `argv` points into the strings of `arguments`, so they must stay unchanged until `execvp`
    // has run.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string log_path = error_log.empty() ? std::string("/dev/null") : error_log.string();
    // The descriptor is close-on-exec, but `dup2` onto standard error gives a copy without that
    // flag, so only the copy survives exec.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return std::unexpected(fmt::format("cannot open {}: {}", log_path, std::strerror(errno)));
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};
    int exec_report[2] = {-1, -1};  // the child's errno when exec fails; closed by a successful exec
    const auto close_all = [&] {
        for (int fd : {log, output[0], output[1], input[0], input[1], exec_report[0], exec_report[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    // Every pipe is close-on-exec so the child keeps only what `dup2` placed on 0, 1 and 2. For
    // `exec_report`, a successful exec closes the child's write end and the parent's read then
    // sees end of file.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(exec_report, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all();
        return std::unexpected(fmt::format("pipe: {}", std::strerror(error)));
    }
    // Taken before `fork` so the child can tell whether this process already ended before `prctl`
    // took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        close_all();
        return std::unexpected(fmt::format("fork: {}", std::strerror(error)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. The child goes when this process goes, however
        // it ends, so no helper outlives a test.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between `fork` and `prctl`, no death signal would ever come, and the
        // child has been reparented. It exits at once instead.
        if (::getppid() != parent) ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        // Saved before `write`, which could overwrite `errno`.
        const int error = errno;
        (void)!::write(exec_report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(exec_report[1]);
    // The parent must close its own write end first. Otherwise the read below would never see end
    // of file after a successful exec.
    exec_report[1] = -1;
    int exec_error = 0;
    // Blocks until the child either execs, which closes the pipe so `read` returns 0, or writes
    // the `errno` of a failed `execvp`.
    const bool exec_failed = ::read(exec_report[0], &exec_error, sizeof exec_error) == sizeof exec_error;
    ::close(exec_report[0]);
    ::close(log);
    ::close(output[1]);
    ::close(input[0]);
    // The child has already called `_exit`, so it is reaped here to leave no zombie.
    if (exec_failed) {
        ::close(output[0]);
        ::close(input[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::unexpected(fmt::format("cannot start {}: {}", arguments[0], std::strerror(exec_error)));
    }
    // The object keeps the read end of the child's standard output and the write end of its
    // standard input.
    return ChildProcess(pid, output[0], input[1]);
}

// The source is left with -1 everywhere, so its destructor neither signals nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      input_(std::exchange(other.input_, -1)),
      pending_(std::move(other.pending_)) {}

// The child this object held is terminated and reaped before the other one's is taken over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        input_ = std::exchange(other.input_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

// SIGTERM, then a blocking `waitpid`. Resetting `pid_` and the descriptors to -1 makes a repeated
// call a no-op.
void ChildProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

// `waitpid` is retried on EINTR so the killed child is surely reaped. The later `stop` only closes
// the pipes, since `pid_` is already -1.
void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    stop();
}

// Writes in a loop because a pipe may take only part of the text. SIGPIPE is ignored in `start`,
// so a child that is gone makes `write` fail and this returns false.
bool ChildProcess::write_line(std::string_view line) {
    if (input_ < 0) return false;
    std::string text(line);
    text.push_back('\n');
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Closing standard input gives the child end of file. It is then polled every 20 ms without
// blocking until it exits or the scaled deadline passes, and `stop` sends SIGTERM only if it is
// still running.
void ChildProcess::finish(std::chrono::milliseconds limit) {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(limit);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        ::usleep(20'000);
    }
    stop();
}

// Bytes after the first line feed stay in `pending_` for later calls: with "a\nb" held, this
// returns "a" and keeps "b". Timeout, end of file or a read error return nullopt and leave any
// partial line held. After EINTR the remaining wait is recomputed from the fixed deadline.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(limit);
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The child gets the log opened on standard output, standard error as a copy of it, and /dev/null
// as input. A failed spawn or death by a signal yields false.
bool run_to_end(std::vector<std::string> arguments, const std::filesystem::path& output_log) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string log_path = output_log.empty() ? std::string("/dev/null") : output_log.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Binding to port 0 makes the kernel choose a port, which `getsockname` reads back. The socket is
// closed again, so another program may take the port before the caller does. A result of 0 means
// no port was found.
unsigned short free_port(int socket_type) {
    const int socket = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
    if (socket < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(socket);
    return port;
}

}  // namespace

unsigned short free_udp_port() {
    return free_port(SOCK_DGRAM);
}

unsigned short free_tcp_port() {
    return free_port(SOCK_STREAM);
}

}  // namespace brivel::e2e
