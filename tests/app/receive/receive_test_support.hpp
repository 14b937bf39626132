// A receiving PC and a sending PC, each with its own application state in a scratch folder, registered with
// one signaling server on loopback. The receiving side runs the real receive task from its offer hook; the
// sending side reaches it with the real `durezud_to_peer` and then speaks the transfer messages by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/jobs/history.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/receive/receive_task.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/async/clock.hpp"
#include "brivel/log/log.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"
#include "brivel/transfer/sha256.hpp"
#include "brivel/transport/session_transport.hpp"
#include "ready_wait.hpp"
#include "signaling_test_support.hpp"
#include "test_app_state.hpp"

namespace brivel::app::receive_test {

namespace asio = boost::asio;
using signaling::test::run;
using signaling::test::test_io;

class RecordingToast : public ToastWindow {
public:
    void show_transfer_toast(std::uint64_t job_id) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(job_id);
    }
    std::vector<std::uint64_t> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> shown_;
};

// A test application state whose monotonic clock (that of the back-offs and the sign-in window) only moves when
// the test says so.
class ClockedAppState {
public:
    explicit ClockedAppState(std::string signaling_url = "ws://127.0.0.1:9/ws")
        : app_(std::move(signaling_url), clock_) {}
    AppState& state() { return app_.state(); }
    async::ManualClock& clock() { return clock_; }

private:
    async::ManualClock clock_;  // before the state, which keeps it
    signaling::test::TestAppState app_;
};

// The receiving side's limits. They only bound a hang; a test about one of them sets its own.
inline ReceiveTimings quick_receive_timings() {
    using brivel::test::ready_limit;
    ReceiveTimings timings;
    timings.route_event = ready_limit(std::chrono::seconds(5));
    timings.accept = ready_limit(std::chrono::seconds(5));
    timings.sign_in = ready_limit(std::chrono::seconds(5));
    timings.first_message = ready_limit(std::chrono::seconds(5));
    timings.chunk = ready_limit(std::chrono::seconds(5));
    timings.close_after_check = ready_limit(std::chrono::seconds(5));
    timings.close_after_report = ready_limit(std::chrono::seconds(5));
    return timings;
}

// The sending side's limits, which only bound a hang too.
inline PeerTimings quick_peer_timings() {
    using brivel::test::ready_limit;
    PeerTimings timings;
    timings.session_opened = ready_limit(std::chrono::seconds(5));
    timings.route_event = ready_limit(std::chrono::seconds(5));
    timings.transport = ready_limit(std::chrono::seconds(5));
    timings.direct_limit = ready_limit(std::chrono::seconds(5));
    timings.sign_in = ready_limit(std::chrono::seconds(8));
    return timings;
}

inline asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await signaling::test::pause_for(std::chrono::milliseconds(5));
    }
    co_return true;
}

// Runs the test's io_context until `done` holds; false when `limit` (scaled by `ready_limit`) passed first.
inline bool wait_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run(poll_until(std::move(done), std::chrono::steady_clock::now() + brivel::test::ready_limit(limit)));
}

// Every record from the installation on.
inline std::shared_ptr<log::MemorySink> capture_log() {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    return sink;
}

inline std::vector<log::Record> records_with(const log::MemorySink& sink, std::string_view message) {
    std::vector<log::Record> found;
    for (auto& record : sink.records()) {
        if (record.message == message) found.push_back(std::move(record));
    }
    return found;
}

inline std::string field(const log::Record& record, std::string_view name) {
    for (const auto& f : record.fields) {
        if (f.name == name) return f.value;
    }
    return "<missing>";
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return bytes;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One file the sending side offers.
struct OutgoingFile {
    std::string name;
    std::vector<std::uint8_t> data;
};

inline transport::OfferedFile offered(const OutgoingFile& file) {
    return transport::OfferedFile{file.name, file.data.size(), transfer::sha256_of(file.data)};
}

inline transport::Offer offer_of(std::string sender_name, const std::vector<OutgoingFile>& files) {
    transport::Offer offer{std::move(sender_name), {}};
    for (const auto& file : files) offer.files.push_back(offered(file));
    return offer;
}

// The partial file name the receiving PC gives an offered file from `sender`.
inline std::string partial_name(std::uint64_t sender, const transport::OfferedFile& file) {
    transfer::Sha256 hash;
    std::array<std::uint8_t, 8> id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(sender >> (56 - 8 * i));
    hash.update(id);
    hash.update(file.sha256);
    hash.update(std::string_view(file.name));
    const auto digest = hash.finish();
    return transfer::to_hex(std::span(digest).first(16));
}

// --- the sending side's messages, by hand -----------------------------------------------------------------

inline asio::awaitable<void> send(transport::SessionTransport& session, transport::SessionMessage message) {
    auto sent = co_await transport::send_session_message(session, std::move(message));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
}

// The next message; an empty `TransferRefused` with the error's text when none came.
inline asio::awaitable<transport::SessionMessage> next_message(transport::SessionTransport& session) {
    auto received =
        co_await transfer::recv_message_timeout(session, brivel::test::ready_limit(std::chrono::seconds(10)));
    if (!received) co_return transport::TransferRefused{"<no message: " + received.error().display() + ">"};
    co_return std::move(*received);
}

// Sends the data of file `index` from `offset` on, in chunks of at most `chunk_size` bytes.
inline asio::awaitable<void> send_chunks(transport::SessionTransport& session, std::uint32_t index,
                                         std::vector<std::uint8_t> data, std::uint64_t offset,
                                         std::size_t chunk_size = 65'536) {
    while (offset < data.size()) {
        const auto size = std::min<std::size_t>(chunk_size, data.size() - offset);
        transport::FileChunk chunk{index, offset, {data.begin() + offset, data.begin() + offset + size}};
        co_await send(session, std::move(chunk));
        offset += size;
    }
}

// What the receiving side answered to a whole transfer.
struct TransferReplies {
    transport::SessionMessage answer;                 // `OfferAccepted` or `TransferRefused`
    std::optional<transport::SessionMessage> report;  // the message after the chunks, when accepted
};

// Offers `offer`, and when it is accepted sends every file's data from the offsets given, reads the report
// and closes the connection.
inline asio::awaitable<TransferReplies> send_transfer(std::shared_ptr<transport::SessionTransport> session,
                                                      transport::Offer offer, std::vector<OutgoingFile> files) {
    co_await send(*session, offer);
    auto answer = co_await next_message(*session);
    TransferReplies replies{std::move(answer), std::nullopt};
    const auto* accepted = std::get_if<transport::OfferAccepted>(&replies.answer);
    if (accepted == nullptr) {
        transport::close_connection_done(session->connection());
        co_return replies;
    }
    EXPECT_EQ(accepted->resume_offsets.size(), files.size());
    for (std::uint32_t i = 0; i < files.size() && i < accepted->resume_offsets.size(); ++i) {
        auto sending = send_chunks(*session, i, files[i].data, accepted->resume_offsets[i]);
        co_await std::move(sending);
    }
    replies.report = co_await next_message(*session);
    transport::close_connection_done(session->connection());
    co_return replies;
}

// --- the two PCs ------------------------------------------------------------------------------------------

class ReceivePair {
public:
    ReceivePair()
        : receiver_state_(server_.url()),
          handle_{receiver_state_.state(),
                  signaling::test::quick_signaling_app(),
                  test_io().get_executor(),
                  pool_,
                  &toast_,
                  {},
                  quick_receive_timings()},
          sender_state_(server_.url()),
          sender_app_(signaling::test::quick_signaling_app()) {
        handle_.signaling.on_incoming_offer = incoming_offer_hook(handle_);
        {
            auto settings = receiver().settings.current.lock();
            (*settings)->receive_dir = inbox().string();
        }
        receiver_id_ = register_with_server(receiver(), handle_.signaling);
        sender_id_ = register_with_server(sender(), sender_app_);
        auto password = security::load_or_create_permanent_password(receiver().secrets);
        if (!password) throw std::runtime_error(password.error().display());
        password_ = *password;
    }

    ~ReceivePair() {
        // No receive task may outlive the handle it refers to.
        EXPECT_TRUE(wait_until([this] { return receiver().active_incoming.held() == 0; }))
            << "a receive task did not end";
    }

    AppState& receiver() { return receiver_state_.state(); }
    // The receiving side's back-offs and sign-in window move only with this clock.
    async::ManualClock& receiver_clock() { return receiver_state_.clock(); }
    AppState& sender() { return sender_state_.state(); }
    AppHandle& handle() { return handle_; }
    const SignalingApp& sender_app() const { return sender_app_; }
    RecordingToast& toast() { return toast_; }
    std::uint64_t receiver_id() const { return receiver_id_; }
    std::uint64_t sender_id() const { return sender_id_; }
    const std::string& password() const { return password_; }
    std::filesystem::path inbox() { return scratch_.path() / "inbox"; }
    std::filesystem::path partial_folder() { return inbox() / transfer::partial_folder_name; }

    // The sending PC reaches this one with `number` (the connection password when none is given).
    [[nodiscard]] std::expected<PeerSession, transfer::TransferFailure> try_connect(
        std::optional<std::string> number = {}) {
        return run(connect_task(&sender(), &sender_app_, number.value_or(password_), receiver_id_));
    }
    PeerSession connect() {
        auto session = try_connect();
        if (!session) throw std::runtime_error("could not connect: " + session.error().text);
        return std::move(*session);
    }

    TransferReplies transfer(transport::Offer offer, std::vector<OutgoingFile> files) {
        auto peer = connect();
        return run(send_transfer(peer.transport, std::move(offer), std::move(files)));
    }

    // Waits until every receive task has ended.
    void wait_for_receive_end() {
        ASSERT_TRUE(wait_until([this] { return receiver().active_incoming.held() == 0; }));
    }

    std::vector<Job> jobs() { return snapshot_jobs(receiver().jobs); }
    std::vector<TransferRecord> history() {
        std::ifstream in(receiver().history_path);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return read_history(text);
    }

private:
    static std::uint64_t register_with_server(AppState& state, const SignalingApp& app) {
        auto client = run(ensure_signaling(state, app));
        if (!client) throw std::runtime_error("no signaling: " + client.error().full_text());
        return (*client)->id();
    }

    static asio::awaitable<std::expected<PeerSession, transfer::TransferFailure>> connect_task(AppState* state,
                                                                                               const SignalingApp* app,
                                                                                               std::string number,
                                                                                               std::uint64_t target) {
        const PeerTimings timings = quick_peer_timings();  // lives as long as the call
        co_return co_await durezud_to_peer(*state, *app, number, target, timings);
    }

    // Loopback only, also when the program is run by hand.
    signaling::test::ScopedEnv no_stun_{"BRIVEL_STUN", "none"};
    signaling::test::ScratchFolder scratch_;
    signaling::test::InProcessServer server_;
    ClockedAppState receiver_state_;
    asio::thread_pool pool_{2};
    RecordingToast toast_;
    AppHandle handle_;
    signaling::test::TestAppState sender_state_;
    SignalingApp sender_app_;
    std::uint64_t receiver_id_ = 0;
    std::uint64_t sender_id_ = 0;
    std::string password_;
};

}  // namespace brivel::app::receive_test
