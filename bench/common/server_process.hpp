// Starts a server program as a child process and learns where it listens from the first line it writes
// ("listening ws 127.0.0.1:PORT"), so that a benchmark can let the server pick a free port.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivel::bench {

struct ServerProcess {
    pid_t pid = 0;
    // The address as the server wrote it (for instance "127.0.0.1"), and its port.
    std::string address;
    unsigned short port = 0;
};

// Runs `arguments` (the program's path first) with its standard output on a pipe, and its standard error in
// `standard_error` (created or emptied) when given, else the benchmark's own. On failure the text says what went
// wrong; a server that started but did not say where it listens is killed and waited for first, so that no
// failure leaves a process behind.
std::expected<ServerProcess, std::string> spawn_server(
    std::vector<std::string> arguments, const std::optional<std::filesystem::path>& standard_error = std::nullopt);

}  // namespace brivel::bench
