/*
 * Starts a server with posix_spawn, with its standard output joined to a pipe, and reads the first
 * line it writes to learn the address and port it listens on. A spawn failure, a missing line or a
 * line that does not parse ends in an error text. A server that did start is killed and reaped
 * before that error returns.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace brivel::bench {

std::expected<ServerProcess, std::string> spawn_server(std::vector<std::string> arguments,
                                                       const std::optional<std::filesystem::path>& standard_error) {
    if (arguments.empty()) return std::unexpected(std::string("no program to start"));
    std::vector<char*> argv;
    // argv points into `arguments`, which outlives the spawn; the trailing null ends the list as
    // exec requires.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    if (standard_error) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standard_error->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    ServerProcess server;
    const int spawned = posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
    }
    char line[256] = {};
    bool read = false;
    // Only the first line is read, up to 255 bytes. Closing the stream also closes the read end.
    if (FILE* output = ::fdopen(pipe_ends[0], "r")) {
        read = std::fgets(line, sizeof line, output) != nullptr;
        std::fclose(output);
    } else {
        ::close(pipe_ends[0]);
    }
    // "listening ws 127.0.0.1:PORT"
    std::istringstream words(read ? line : "");
    std::string listening, scheme, address;
    words >> listening >> scheme >> address;
    const auto colon = address.rfind(':');
    if (listening != "listening" || colon == std::string::npos ||
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), server.port).ec != std::errc{}) {
        ::kill(server.pid, SIGKILL);
        int status = 0;
        ::waitpid(server.pid, &status, 0);
        return std::unexpected(fmt::format("the server did not start: \"{}\"", read ? line : "no output"));
    }
    server.address = address.substr(0, colon);
    return server;
}

}  // namespace brivel::bench
