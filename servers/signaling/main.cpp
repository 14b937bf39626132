// brivel-signaling: the signaling server. It prints the address it listens on, logs to standard error and
// runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling_server/server_command_line.hpp"
#include "brivel/signaling_server/signaling_server.hpp"

namespace {

// The target name under which this program's log lines are written.
constexpr std::string_view log_target = "brivel_signaling";

}  // namespace

int main(int argc, char** argv) {
    using namespace brivel::signaling_server;
    // Skips the program name in argv[0]; the views point into argv, which lives for the whole of
    // main.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command_line = parse_server_command_line(arguments);
    if (!command_line) {
        fmt::print(stderr, "brivel-signaling: {}\n{}", command_line.error(), server_usage_text);
        // A bad command line exits with 2 and a failed bind below with 1, so callers can tell the
        // two apart.
        return 2;
    }
    if (command_line->help) {
        fmt::print("{}", server_usage_text);
        return 0;
    }

    // The concurrency hint is the thread count; with --threads 4, this thread and three workers
    // all run this one context.
    boost::asio::io_context io(static_cast<int>(command_line->threads));
    auto server = SignalingServer::bind(io.get_executor(), command_line->options);
    if (!server) {
        fmt::print(stderr, "brivel-signaling: {}\n", server.error());
        return 1;
    }
    fmt::print("listening {} {}\n", (*server)->secure() ? "wss" : "ws", fmt::streamed((*server)->local_address()));
    // Flushed at once so that a process reading standard output through a pipe sees the address
    // without waiting for a full buffer.
    std::fflush(stdout);
    (*server)->start();
    brivel::log::info(log_target, "signaling server started");

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        // An error means the wait ended without a signal, so nothing is stopped.
        if (error) return;
        brivel::log::info(log_target, "signaling server stopping");
        (*server)->stop();
        // Stopping the context makes every run() return, on this thread and on the workers, so the
        // joins below can finish.
        io.stop();
    });
    std::vector<std::thread> workers;
    // Starts at 1 because the main thread runs the context as well, below.
    for (std::size_t i = 1; i < command_line->threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return 0;
}
