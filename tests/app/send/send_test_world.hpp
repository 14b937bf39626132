// A world for the send job: the application state in a scratch folder, a scripted signaling server that hands
// the sender a route to an in-test receiving PC, and that PC itself, a QUIC endpoint on 127.0.0.1 that accepts
// the session, signs the sender in and then plays the receiving side of the exchange as each test scripts it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_dispatcher.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/send/send_job.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/transport/accept_session.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/sign_in.hpp"
#include "brivel/transport/udp_socket.hpp"
#include "fake_signaling_server.hpp"
#include "ready_wait.hpp"
#include "test_app_state.hpp"

namespace brivel::send_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using signaling::test::FakeReply;
using signaling::test::FakeSignalingServer;
using signaling::test::run;
using signaling::test::test_io;

inline constexpr std::uint64_t own_id = 123'456'789;
inline constexpr std::uint64_t peer_id = 987'654'321;
inline constexpr std::uint64_t session_number = 42;
inline constexpr std::string_view saved_number = "12345678";

// How the signaling server answers `DurezudTo`.
enum class Signaling { Route, Offline, Silent };

// One chunk as the receiving PC saw it.
struct ChunkSeen {
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    std::size_t size = 0;
    bool operator==(const ChunkSeen&) const = default;
};

// What the receiving PC saw.
struct HostView {
    bool signed_in = false;
    std::string failure;
    std::optional<transport::Offer> offer;
    std::vector<ChunkSeen> chunks;
    std::map<std::uint32_t, std::string> data;  // the chunks' bytes by file index
    std::optional<transport::ConnectionEnd> end;
};

// The receiving PC's part. The answer function sees the offer (and may act on it, as a test needs); it
// returns the answer, or nothing to stay silent. After an `OfferAccepted` the PC reads chunks until every byte
// it asked for has come (or the connection fails), then sends `report` (nothing: stays silent). In every case
// it then waits for the connection to end.
struct ReceiverScript {
    std::string number{saved_number};
    std::function<std::optional<transport::SessionMessage>(const transport::Offer&)> answer;
    std::function<void()> on_first_chunk;
    std::function<void()> after_chunks;
    std::optional<transport::SessionMessage> report = transport::SessionMessage(transport::FinalReport{});
};

// Accepts everything from the start.
inline std::optional<transport::SessionMessage> accept_from_start(const transport::Offer& offer) {
    return transport::OfferAccepted{std::vector<std::uint64_t>(offer.files.size(), 0)};
}

// The bytes an `OfferAccepted` asks for, when its offsets fit the offer.
inline std::uint64_t bytes_asked(const transport::Offer& offer, const transport::SessionMessage& answer) {
    const auto* accepted = std::get_if<transport::OfferAccepted>(&answer);
    if (accepted == nullptr || accepted->resume_offsets.size() != offer.files.size()) return 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < offer.files.size(); ++i) {
        if (accepted->resume_offsets[i] > offer.files[i].size) return 0;
        bytes += offer.files[i].size - accepted->resume_offsets[i];
    }
    return bytes;
}

inline asio::awaitable<void> wait_for_end(transport::SessionTransport& session, HostView& view) {
    asio::steady_timer limit(co_await asio::this_coro::executor, brivel::test::ready_limit(5s));
    auto closing = transport::wait_session_closed(session);
    auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ended = co_await (std::move(closing) || std::move(waiting));
    if (ended.index() == 0) view.end = std::get<0>(ended);
}

inline asio::awaitable<void> play_receiver(transport::SessionTransport& session, const ReceiverScript& script,
                                           HostView& view) {
    auto first = co_await transport::recv_session_message(session);
    if (!first || !std::holds_alternative<transport::Offer>(*first)) {
        view.failure = "no offer";
        co_return;
    }
    view.offer = std::get<transport::Offer>(*first);
    auto answer = script.answer ? script.answer(*view.offer) : accept_from_start(*view.offer);
    if (!answer) co_return;
    auto answered = co_await transport::send_session_message(session, *answer);
    if (!answered) co_return;

    std::uint64_t missing = bytes_asked(*view.offer, *answer);
    while (missing > 0) {
        auto message = co_await transport::recv_session_message(session);
        if (!message) co_return;
        const auto* chunk = std::get_if<transport::FileChunk>(&*message);
        if (chunk == nullptr) {
            view.failure = "not a chunk";
            co_return;
        }
        if (view.chunks.empty() && script.on_first_chunk) script.on_first_chunk();
        view.chunks.push_back({chunk->file_index, chunk->offset, chunk->data.size()});
        view.data[chunk->file_index].append(chunk->data.begin(), chunk->data.end());
        missing -= std::min<std::uint64_t>(missing, chunk->data.size());
    }
    if (script.after_chunks) script.after_chunks();
    if (!script.report) co_return;
    co_await transport::send_session_message(session, *script.report);
}

// The receiving PC: accepts one session, signs the sender in with the script's number, plays the script and
// waits for the connection to end.
inline asio::awaitable<void> serve_one(std::shared_ptr<transport::QuicEndpoint> endpoint,
                                       std::vector<std::uint8_t> certificate, ReceiverScript script, HostView* view) {
    auto accepted = co_await transport::accept_session(endpoint, brivel::test::ready_limit(10s));
    if (!accepted) {
        view->failure = "not accepted: " + accepted.error().display();
        co_return;
    }
    transport::SessionTransport& session = **accepted;
    auto signed_in = co_await transport::sign_in_as_host(session, script.number, certificate);
    view->signed_in = signed_in.has_value();
    if (signed_in) {
        co_await play_receiver(session, script, *view);
    }
    co_await wait_for_end(session, *view);
}

// The scripted signaling server's answers.
inline FakeReply signaling_answer(const std::optional<signaling::SignalingRequest>& request, Signaling mode,
                                  asio::ip::udp::endpoint host, const std::function<void()>& on_durezud) {
    FakeReply reply;
    if (!request) return reply;
    if (std::holds_alternative<signaling::Register>(*request)) reply.send(signaling::Registered{own_id});
    if (const auto* asked = std::get_if<signaling::DurezudTo>(&*request)) {
        if (on_durezud) on_durezud();
        if (mode == Signaling::Offline) reply.send(signaling::ServerError{"the peer is offline"});
        if (mode == Signaling::Route) reply.send(signaling::SessionOpened{session_number, asked->target});
    }
    if (const auto* candidates = std::get_if<signaling::Candidates>(&*request)) {
        reply.send(signaling::PeerCandidates{candidates->session, 0, {host}, {}});
        reply.send(signaling::RelayInfo{candidates->session, "", {}});
    }
    return reply;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string pattern(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

class SendWorld {
public:
    explicit SendWorld(Signaling mode = Signaling::Route, std::optional<std::string> url = std::nullopt)
        : host_(make_host()),
          server_([this, mode](const std::optional<signaling::SignalingRequest>& request, int) {
              return signaling_answer(request, mode, host_.endpoint->local_address(), on_durezud);
          }),
          state_(url.value_or(server_.url())),
          app(make_handle()) {}

    ~SendWorld() { blocking_.join(); }

    app::AppState& state() { return state_.state(); }
    app::JobQueue& jobs() { return state().jobs; }

    void save_number(std::string_view number = saved_number) {
        auto saved = platform::save_secret(state().secrets, security::place_password_key(peer_id), number);
        ASSERT_TRUE(saved.has_value());
    }

    // A file in the scratch folder.
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = folder_.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Queues a job for the peer and lets one dispatcher pass start it: the run's copy and its flag.
    app::DispatchedJob queue_job(std::vector<std::filesystem::path> paths) {
        app::push_job(
            jobs(),
            app::Job{.peer_id = peer_id, .peer_name = "Office PC", .paths = std::move(paths), .title = "files"});
        std::vector<app::DispatchedJob> started;
        app::dispatch_due_jobs(jobs(), app::unix_now(), [&](app::Job job, app::CancelFlag cancel) {
            started.push_back({job, cancel});
        });
        EXPECT_EQ(started.size(), 1u);
        return started.at(0);
    }

    // Runs the job's send to its end, with the receiving PC playing `script` beside it.
    void send_to_host(const app::DispatchedJob& run_job, ReceiverScript script) {
        auto serving = serve_one(host_.endpoint, host_.certificate_der, std::move(script), &host_view);
        auto sending = timed_send(app, run_job, &run_ended);
        run(both(std::move(sending), std::move(serving)));
    }

    // Runs the job's send to its end with no receiving PC.
    void send_alone(const app::DispatchedJob& run_job) { run(timed_send(app, run_job, &run_ended)); }

    app::Job job(std::uint64_t id) { return app::find_job_by_id(jobs(), id).value(); }
    bool running(std::uint64_t id) { return app::job_is_running(*jobs().list.lock_anyway(), id); }
    std::vector<app::TransferRecord> history() { return app::read_history(read_text(state().history_path)); }
    std::string queue_file() { return read_text(jobs().file); }
    int signaling_connections() const { return server_.connections(); }

    std::function<void()> on_durezud;  // called on the signaling server's thread
    HostView host_view;

    std::chrono::steady_clock::time_point run_ended;  // when the last run ended

private:
    static asio::awaitable<void> timed_send(app::AppHandle& handle, app::DispatchedJob run_job,
                                            std::chrono::steady_clock::time_point* ended) {
        co_await app::run_send_job(handle, std::move(run_job.job), std::move(run_job.cancel));
        *ended = std::chrono::steady_clock::now();
    }

    static asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second) {
        co_await (std::move(first) && std::move(second));
    }

    static transport::MadeEndpoint make_host() {
        auto socket = transport::UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
        if (!socket) throw std::runtime_error("cannot bind the receiving PC's socket");
        auto made = transport::make_endpoint(test_io().get_executor(), std::move(*socket));
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    // Limits that only bound a hang; a test about one of them sets its own.
    app::AppHandle make_handle() {
        app::SendTimings timings;
        timings.peer.session_opened = brivel::test::ready_limit(5s);
        timings.peer.transport = brivel::test::ready_limit(5s);
        timings.peer.direct_limit = brivel::test::ready_limit(5s);
        timings.peer.sign_in = brivel::test::ready_limit(5s);
        return app::AppHandle{
            state(), signaling::test::quick_signaling_app(), test_io().get_executor(), blocking_, nullptr, timings, {}};
    }

    signaling::test::ScopedEnv stun_{"BRIVEL_STUN", "none"};
    signaling::test::ScopedEnv name_{"COMPUTERNAME", "SENDER-PC"};
    signaling::test::ScratchFolder folder_;
    asio::thread_pool blocking_{1};
    transport::MadeEndpoint host_;
    FakeSignalingServer server_;
    signaling::test::TestAppState state_;

public:
    app::AppHandle app;
};

}  // namespace brivel::send_test
