// The other PC of the two-process connection test. Given a data folder, it loads its own application state
// there, registers with the signaling server named by BRIVEL_SIGNALING_URL, prints "ready <ID> <number>",
// then answers the first incoming offer: its candidates, the route, hole punching, the accepted session and
// the host's sign-in. It sends the first message it then receives back, prints "echoed" and waits for the
// other side to close.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/transport/accept_session.hpp"
#include "brivel/transport/candidates.hpp"
#include "brivel/transport/hole_punch.hpp"
#include "brivel/transport/sign_in.hpp"
#include "brivel/transport/stun.hpp"

namespace asio = boost::asio;
using namespace brivel;

namespace {

// Shared by main's offer callback and both coroutines: `state` points into the loaded application
// state and `io` at main's loop, both of which outlive `io.run()`, and `answered` makes sure only
// the first offer is handled.
struct Host {
    app::AppState* state = nullptr;
    app::SignalingApp signaling;
    asio::io_context* io = nullptr;
    bool answered = false;
};

// Reports on stdout, where the test reads lines, flushes so the line is not lost at exit, and ends
// with status 1; because it never returns, callers may dereference a result right after checking
// it.
[[noreturn]] void fail(const std::string& what) {
    std::printf("failed %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

asio::awaitable<void> answer_offer(Host* host, std::uint64_t session_number) {
    auto client = app::current_signaling_connection(*host->state);
    if (!client) fail("no signaling connection");
    // Candidates are gathered before anything is sent, so the candidates sent after the answer
    // already hold this side's addresses.
    auto gathered = co_await transport::gather_candidates(transport::stun_servers_from_env());
    if (!gathered) fail(gathered.error().display());

    // The subscription is taken before the answer and candidates go out, so whatever the server
    // sends back after them is available to wait on.
    auto events = app::subscribe(*client);
    const signaling::SignalingRequest answer = signaling::OfferAnswer{session_number, true};
    auto answered = co_await app::signaling_send(*client, answer);
    if (!answered) fail(answered.error().display());
    const signaling::SignalingRequest offer = signaling::Candidates{session_number, gathered->candidates};
    auto offered = co_await app::signaling_send(*client, offer);
    if (!offered) fail(offered.error().display());

    auto route = co_await app::await_peer_route(events, session_number, false);
    if (!route) fail(route.error());
    // Punching toward the route's candidates starts on the gathered endpoint before the session is
    // accepted on that same endpoint.
    transport::start_hole_punching(*gathered->endpoint, route->candidates);

    auto session = co_await transport::accept_session(gathered->endpoint, transport::incoming_session_time_limit);
    if (!session) fail(session.error().display());
    // This is the same permanent password that the ready line printed, so the test's number
    // matches the one checked at sign-in.
    auto password = security::load_or_create_permanent_password(host->state->secrets);
    if (!password) fail(password.error().display());
    auto signed_in = co_await transport::sign_in_as_host(**session, *password, gathered->certificate_der);
    if (!signed_in) fail(signed_in.error().display());

    auto message = co_await transport::recv_session_message(**session);
    if (!message) fail(message.error().display());
    // The first message is sent back unchanged, and "echoed" is printed only once that send
    // succeeds.
    auto echoed = co_await transport::send_session_message(**session, std::move(*message));
    if (!echoed) fail(echoed.error().display());
    std::printf("echoed\n");
    std::fflush(stdout);
    // However the session ends, the loop is stopped, so main returns 0.
    auto ended = co_await transport::wait_session_closed(**session);
    (void)ended;
    host->io->stop();
}

asio::awaitable<void> register_and_report(Host* host) {
    auto client = co_await app::ensure_signaling(*host->state, host->signaling);
    if (!client) fail(client.error().full_text());
    auto password = security::load_or_create_permanent_password(host->state->secrets);
    if (!password) fail(password.error().display());
    // The test parses this line as a word, an ID below one billion and an 8-character number.
    std::printf("ready %llu %s\n", static_cast<unsigned long long>((*client)->id()), password->c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: peer_host_tool DATA_FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Every home and config variable is pointed into the data folder, so this process loads and
    // saves its state there and not in the user's own folders.
    for (const auto& [variable, sub] :
         {std::pair{"LOCALAPPDATA", "local"}, std::pair{"USERPROFILE", "profile"},
          std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"HOME", "home"}}) {
        ::setenv(variable, (folder / sub).c_str(), 1);
    }
    auto loaded = app::load_app_state();
    if (!loaded) fail(loaded.error().display());

    asio::io_context io;
    Host host{loaded->get(), {}, &io};
    host.signaling.on_incoming_offer = [&host](std::uint64_t session, std::uint64_t) {
        // `exchange` returns the old flag, so every offer after the first is ignored.
        if (std::exchange(host.answered, true)) return;
        asio::co_spawn(*host.io, answer_offer(&host, session), asio::detached);
    };
    // The loop runs until `answer_offer` stops it, or until `fail` exits the process.
    asio::co_spawn(io, register_and_report(&host), asio::detached);
    io.run();
    return 0;
}
