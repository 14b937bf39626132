// A test PC: its own data folder, application state, application handle (its offer hook starts receive
// tasks), signaling registration and job dispatcher, with helpers to save places, queue sends and wait for
// jobs. Several PCs live in one `PcWorld`: a few run-time loops of one thread each and one blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/jobs/job.hpp"
#include "brivel/async/clock.hpp"
#include "brivel/async/run_loops.hpp"

namespace brivel::e2e {

using namespace std::chrono_literals;

// Records the toast windows that would open.
class RecordingToast final : public app::ToastWindow {
public:
    void show_transfer_toast(std::uint64_t job_id) override;
    std::vector<std::uint64_t> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> shown_;
};

// Time limits short enough for tests (a few seconds each instead of tens). Those that an answer the test waits
// for has to beat are scaled by `test::ready_limit`; the pauses, and the waits for a peer to close, are not.
app::SignalingApp quick_signaling_app();
app::SendTimings quick_send_timings();
app::ReceiveTimings quick_receive_timings();

// Holds a PC's send run after the first chunk at which `ready` holds, until `release` (at the latest when the
// object goes): what the test does meanwhile (a cancel, a kill) comes before the run hands any further chunk to
// the transport. `hook` is the PC's fault hook; it counts every chunk sent. `ready` is asked on the run's thread
// after each chunk until a run was held, so it must neither throw nor need the PC's run time.
class SendHold {
public:
    explicit SendHold(std::function<bool()> ready);
    ~SendHold();
    SendHold(const SendHold&) = delete;
    SendHold& operator=(const SendHold&) = delete;

    app::FaultHook hook() const;
    // Whether a run is held, once one is or when `limit` (scaled by `test::ready_limit`) has passed.
    bool wait_held(std::chrono::milliseconds limit) const;
    // Lets the held run go on; no run is held after this.
    void release();
    std::uint64_t chunks_sent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct PcOptions {
    std::string name;                     // the data folder's name inside the world's folder
    const async::Clock* clock = nullptr;  // the state's clock; the steady clock when none
    app::SendTimings send = quick_send_timings();
    app::ReceiveTimings receive = quick_receive_timings();
    app::SignalingApp signaling = quick_signaling_app();  // its offer hook is replaced
};

class TestPc {
public:
    // Loads the state from `folder` (LOCALAPPDATA and USERPROFILE point there while it loads); received files
    // go to `folder`/received. Call before any thread of the run time runs.
    TestPc(std::filesystem::path folder, async::TaskExecutors run_time, boost::asio::thread_pool& pool,
           PcOptions options);
    TestPc(const TestPc&) = delete;
    TestPc& operator=(const TestPc&) = delete;

    app::AppState& state() { return *state_; }
    app::AppHandle& handle() { return *handle_; }
    RecordingToast& toasts() { return toasts_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& receive_dir() const { return receive_dir_; }
    std::filesystem::path partial_dir() const { return receive_dir_ / ".brivel-partial"; }

    // Registers with the signaling server (waits for it); the PC's ID, or the error text.
    [[nodiscard]] std::expected<std::uint64_t, std::string> go_online();
    std::uint64_t id() const { return id_; }
    // Starts the background tasks of the program: the job dispatcher with the send-job starter, and the
    // signaling supervisor that keeps the registration up.
    void start_background_tasks();

    // This PC's connection password (created when there is none).
    std::string connection_password();
    // Saves the place with its number, as the place commands would.
    void save_place(std::uint64_t id, const std::string& name, const std::string& number);
    // Adds a queued send job, as the send command would; its ID.
    std::uint64_t queue_send(std::uint64_t peer_id, std::vector<std::filesystem::path> paths);

    std::optional<app::Job> job(std::uint64_t id);
    std::vector<app::Job> incoming_jobs();
    // Polls until `done` holds for the job (or the limit passes); the last copy seen, if any. The limits of the
    // waits are scaled by `test::ready_limit`.
    std::optional<app::Job> wait_for_job(std::uint64_t id, const std::function<bool(const app::Job&)>& done,
                                         std::chrono::milliseconds limit);
    // Until the job is done, failed or cancelled (or waiting, with `waiting_ends`).
    std::optional<app::Job> wait_until_ended(std::uint64_t id, std::chrono::milliseconds limit,
                                             bool waiting_ends = false);
    // Until `count` incoming jobs have ended (done or failed); those jobs, oldest first.
    std::vector<app::Job> wait_for_incoming(std::size_t count, std::chrono::milliseconds limit);

private:
    std::filesystem::path folder_;
    std::filesystem::path receive_dir_;
    std::unique_ptr<app::AppState> state_;
    RecordingToast toasts_;
    std::unique_ptr<app::AppHandle> handle_;
    std::uint64_t id_ = 0;
};

bool has_ended(app::JobStatus status);

// One run time for several PCs. The PCs are added before `start`; the world keeps the run time and the PCs
// until the process ends (tasks nobody awaits, such as receive tasks, relay bridges and signaling readers,
// may still refer to them), stopped, and removes its folder when it goes.
class PcWorld {
public:
    // Under `folder` when given (kept), else in a fresh temporary folder (removed).
    explicit PcWorld(std::size_t threads = 4, std::filesystem::path folder = {});
    ~PcWorld();
    PcWorld(const PcWorld&) = delete;
    PcWorld& operator=(const PcWorld&) = delete;

    TestPc& add_pc(PcOptions options);
    void start();
    const std::filesystem::path& folder() const { return folder_; }
    boost::asio::any_io_executor executor();

    // Runs the coroutine on the run time and waits for its result.
    template <typename T>
    T run(boost::asio::awaitable<T> coroutine) {
        return boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(coroutine),
                                     boost::asio::use_future)
            .get();
    }

private:
    struct Parts;
    std::filesystem::path folder_;
    bool remove_folder_ = false;
    Parts* parts_;  // kept until the process ends
};

// The job list entry's fields in one line, for test messages.
std::string describe(const app::Job& job);

}  // namespace brivel::e2e
