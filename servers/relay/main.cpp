// brivel-relay: the UDP and TCP relay servers in one program. It prints the addresses it listens on, logs to
// standard error and runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brivel/log/log.hpp"
#include "brivel/relay_server/relay_command_line.hpp"
#include "brivel/relay_server/tcp_relay.hpp"
#include "brivel/relay_server/udp_relay.hpp"

namespace {

// Tag for the log lines this program writes itself.
constexpr std::string_view log_target = "brivel_relay";

}  // namespace

// Exits with 2 for a bad command line, 1 when a relay cannot bind, and 0 after `--help` or once
// `io.run` returns.
int main(int argc, char** argv) {
    using namespace brivel::relay_server;
    // Skips `argv[0]`, the program's name.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command_line = parse_relay_command_line(arguments);
    if (!command_line) {
        fmt::print(stderr, "brivel-relay: {}\n{}", command_line.error(), relay_usage_text);
        return 2;
    }
    if (command_line->help) {
        fmt::print("{}", relay_usage_text);
        return 0;
    }

    boost::asio::io_context io;
    // Before anything is printed: whoever reads the addresses may stop the relay at once.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    std::shared_ptr<UdpRelay> udp;
    std::shared_ptr<TcpRelay> tcp;
    // Both relays are bound before either starts, so a failing TCP bind returns 1 without any
    // datagram having been relayed.
    if (command_line->udp) {
        auto bound =
            UdpRelay::bind(io.get_executor(), *command_line->udp, command_line->udp_limits, command_line->tokens);
        if (!bound) {
            fmt::print(stderr, "brivel-relay: cannot listen on UDP {}: {}\n", fmt::streamed(*command_line->udp),
                       bound.error());
            return 1;
        }
        udp = std::move(*bound);
    }
    if (command_line->tcp) {
        auto bound =
            TcpRelay::bind(io.get_executor(), *command_line->tcp, command_line->tcp_limits, command_line->tokens);
        if (!bound) {
            fmt::print(stderr, "brivel-relay: cannot listen on TCP {}: {}\n", fmt::streamed(*command_line->tcp),
                       bound.error());
            return 1;
        }
        tcp = std::move(*bound);
    }
    // Printed from the bound sockets, so port 0 shows up here as the port the system chose.
    if (udp) fmt::print("listening udp {}\n", fmt::streamed(udp->local_address()));
    if (tcp) fmt::print("listening tcp {}\n", fmt::streamed(tcp->local_address()));
    // Standard output may be a pipe, which is buffered; flushing lets a reader see the addresses
    // before the relay starts running.
    std::fflush(stdout);

    // Capturing by reference holds because `udp` and `tcp` outlive `io.run`. A cancelled wait
    // arrives with an error and stops nothing.
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        brivel::log::info(log_target, "relay stopping");
        if (udp) udp->stop();
        if (tcp) tcp->stop();
    });
    if (udp) udp->start();
    if (tcp) tcp->start();
    brivel::log::info(log_target, "relay started");
    if (command_line->tokens.open()) {
        brivel::log::warn(log_target, "no token key given (--token-key-file): this relay is open and relays any token");
    } else {
        brivel::log::info(log_target, "relay tokens are checked against the token key");
    }

    // Blocks this thread, which runs all relay work, until the context has nothing left to do.
    io.run();
    return 0;
}
