/*
 * Builds in-process test PCs that share one set of run loops and a blocking pool inside a PcWorld.
 * Each TestPc loads its own app state from folders under the world's folder and registers with
 * signaling through go_online. start_background_tasks then starts the job dispatcher and signaling
 * supervisor. The wait methods poll the job list every 5 ms until a condition holds or a deadline
 * passes. SendHold gives a fault hook that stops a sender's thread at a chosen chunk until the
 * test releases it.
 */
#include "test_pc.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "brivel/app/jobs/job_dispatcher.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/receive/receive_task.hpp"
#include "brivel/app/send/send_job.hpp"
#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/transfer/path_text.hpp"
#include "ready_wait.hpp"

namespace brivel::e2e {

namespace asio = boost::asio;

void RecordingToast::show_transfer_toast(std::uint64_t job_id) {
    std::lock_guard lock(mutex_);
    shown_.push_back(job_id);
}

std::vector<std::uint64_t> RecordingToast::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

app::SignalingApp quick_signaling_app() {
    app::SignalingApp signaling;
    signaling.timings.connect_limit = test::ready_limit(5s);
    signaling.timings.presence_wait = test::ready_limit(500ms);
    return signaling;
}

app::SendTimings quick_send_timings() {
    // Every limit here except cancel_poll goes through test::ready_limit.
    app::SendTimings timings;
    timings.peer.session_opened = test::ready_limit(5s);
    timings.peer.route_event = test::ready_limit(5s);
    timings.peer.transport = test::ready_limit(10s);
    timings.peer.direct_limit = test::ready_limit(2000ms);
    timings.peer.sign_in = test::ready_limit(5s);
    timings.peer.outgoing.udp_relay_limit = test::ready_limit(3000ms);
    timings.peer.outgoing.tcp_relay_limit = test::ready_limit(5000ms);
    timings.cancel_poll = 50ms;
    return timings;
}

app::ReceiveTimings quick_receive_timings() {
    app::ReceiveTimings timings;
    timings.route_event = test::ready_limit(5s);
    timings.route_whole = test::ready_limit(20s);
    timings.accept = test::ready_limit(10s);
    timings.sign_in = test::ready_limit(5s);
    timings.first_message = test::ready_limit(5s);
    timings.chunk = test::ready_limit(5s);
    // close_after_check and close_after_report are used as given, not passed through
    // test::ready_limit.
    timings.close_after_check = 1s;
    timings.close_after_report = 2s;
    return timings;
}

struct SendHold::State {
    std::function<bool()> ready;
    // Counts every chunk_sent call, whether or not the sender is held.
    std::atomic<std::uint64_t> chunks{0};
    std::mutex mutex;
    std::condition_variable changed;
    // held becomes true once, at the first chunk for which ready() returns true. released stays
    // true for good once release runs.
    bool held = false;
    bool released = false;
};

SendHold::SendHold(std::function<bool()> ready) : state_(std::make_shared<State>()) {
    state_->ready = std::move(ready);
}

SendHold::~SendHold() {
    // Releasing here frees a sender still blocked in the hook, so it is not left waiting after the
    // SendHold is gone.
    release();
}

app::FaultHook SendHold::hook() const {
    // The lambda holds its own shared_ptr to State, so the hook stays usable after the SendHold is
    // destroyed.
    return [state = state_](app::FaultPoint point) {
        if (point != app::FaultPoint::chunk_sent) return;
        state->chunks.fetch_add(1);
        std::unique_lock lock(state->mutex);
        // ready() runs under the mutex. After the first hold, or after release, every chunk passes
        // straight through.
        if (state->held || state->released || !state->ready()) return;
        state->held = true;
        state->changed.notify_all();
        // Blocks the sending thread until release(). notify_all first wakes any wait_held caller.
        state->changed.wait(lock, [&state] { return state->released; });
    };
}

bool SendHold::wait_held(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Returns false when the limit, as test::ready_limit gives it, passes before any hold.
    return state_->changed.wait_for(lock, test::ready_limit(limit), [this] { return state_->held; });
}

void SendHold::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    // Notifies after unlocking, waking a hook blocked in its wait.
    state_->changed.notify_all();
}

std::uint64_t SendHold::chunks_sent() const {
    return state_->chunks.load();
}

namespace {

void set_variable(const char* name, const std::filesystem::path& value) {
    // Creates the folder first. setenv changes the environment of the whole process.
    std::filesystem::create_directories(value);
    ::setenv(name, value.c_str(), 1);
}

}  // namespace

TestPc::TestPc(std::filesystem::path folder, async::TaskExecutors run_time, asio::thread_pool& pool, PcOptions options)
    : folder_(std::move(folder)), receive_dir_(folder_ / "received") {
    // The environment is shared by every PC in the process and the next PC overwrites it. So these
    // variables hold this PC's folders only from here until another TestPc is constructed.
    set_variable("LOCALAPPDATA", folder_ / "local");
    set_variable("USERPROFILE", folder_ / "profile");
    auto loaded = app::load_app_state(options.clock ? *options.clock : async::steady_clock());
    if (!loaded) throw std::runtime_error(loaded.error().display());
    state_ = std::move(*loaded);
    // The receive folder is pointed at this PC's own, under its folder.
    state_->settings.current.lock_anyway()->receive_dir = receive_dir_.string();

    handle_ = std::unique_ptr<app::AppHandle>(new app::AppHandle{*state_, std::move(options.signaling), run_time, pool,
                                                                 &toasts_, options.send, options.receive});
    // The incoming-offer hook is set once the handle exists, since the hook is built from the
    // handle.
    handle_->signaling.on_incoming_offer = app::incoming_offer_hook(*handle_);
}

std::expected<std::uint64_t, std::string> TestPc::go_online() {
    auto registration =
        [](app::AppState& state,
           const app::SignalingApp& signaling) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
        auto client = co_await app::ensure_signaling(state, signaling);
        if (!client) co_return std::unexpected(client.error().display());
        co_return (*client)->id();
    };
    // future.get() blocks the caller until registration ends, so the run loops must already be
    // running. The id is kept only on success.
    auto future = asio::co_spawn(asio::make_strand(handle_->run_time.next()), registration(*state_, handle_->signaling),
                                 asio::use_future);
    auto id = future.get();
    if (id) id_ = *id;
    return id;
}

void TestPc::start_background_tasks() {
    asio::co_spawn(asio::make_strand(handle_->run_time.next()),
                   app::job_dispatcher_task(state_->jobs, app::send_job_starter(*handle_)), asio::detached);
    asio::co_spawn(asio::make_strand(handle_->run_time.next()),
                   app::signaling_supervisor_task(*state_, handle_->signaling), asio::detached);
}

std::string TestPc::connection_password() {
    auto password = security::load_or_create_permanent_password(state_->secrets);
    if (!password) throw std::runtime_error(password.error().display());
    return *password;
}

void TestPc::save_place(std::uint64_t id, const std::string& name, const std::string& number) {
    auto saved = platform::save_secret(state_->secrets, security::place_password_key(id), number);
    if (!saved) throw std::runtime_error(saved.error().display());
    auto places = state_->places.list.lock_anyway();
    places->push_back(app::Place{id, name});
    (void)app::write_places_file(state_->places.file, *places);
}

std::uint64_t TestPc::queue_send(std::uint64_t peer_id, std::vector<std::filesystem::path> paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(transfer::path_display_name(path));
    const auto place = app::find_saved_place(*state_, peer_id);
    app::Job job;
    job.peer_id = peer_id;
    job.peer_name = place ? place->name : fmt::format("{}", peer_id);
    job.paths = std::move(paths);
    job.title = app::job_title_from_names(names);
    return app::push_job(state_->jobs, std::move(job));
}

std::optional<app::Job> TestPc::job(std::uint64_t id) {
    return app::find_job_by_id(state_->jobs, id);
}

std::vector<app::Job> TestPc::incoming_jobs() {
    std::vector<app::Job> incoming;
    for (auto& job : app::snapshot_jobs(state_->jobs)) {
        // Inserting each job at the front reverses the order: a snapshot of 5, 3, 1 gives 1, 3, 5.
        if (job.incoming) incoming.insert(incoming.begin(), std::move(job));  // the snapshot is newest first
    }
    return incoming;
}

std::optional<app::Job> TestPc::wait_for_job(std::uint64_t id, const std::function<bool(const app::Job&)>& done,
                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(limit);
    std::optional<app::Job> last;
    for (;;) {
        last = job(id);
        // The last job seen is returned even on timeout, so the caller must check the condition
        // again. nullopt means the job was never found.
        if ((last && done(*last)) || std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(5ms);
    }
}

bool has_ended(app::JobStatus status) {
    return status == app::JobStatus::Done || status == app::JobStatus::Failed || status == app::JobStatus::Cancelled;
}

std::optional<app::Job> TestPc::wait_until_ended(std::uint64_t id, std::chrono::milliseconds limit, bool waiting_ends) {
    return wait_for_job(
        id,
        [waiting_ends](const app::Job& job) {
            // With waiting_ends set, the Waiting status also ends the wait.
            return has_ended(job.status) || (waiting_ends && job.status == app::JobStatus::Waiting);
        },
        limit);
}

std::vector<app::Job> TestPc::wait_for_incoming(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(limit);
    for (;;) {
        std::vector<app::Job> ended;
        for (auto& job : incoming_jobs()) {
            if (has_ended(job.status)) ended.push_back(std::move(job));
        }
        // May return more than `count` jobs; on timeout, it returns whatever had ended by then.
        if (ended.size() >= count || std::chrono::steady_clock::now() >= deadline) return ended;
        std::this_thread::sleep_for(5ms);
    }
}

std::string describe(const app::Job& job) {
    return fmt::format("job {} {} peer {} status {} done {}/{} relay {} attempts {} retryAt {} message \"{}\"", job.id,
                       job.incoming ? "in" : "out", job.peer_id, app::job_status_name(job.status), job.done, job.total,
                       job.relay, job.attempts, job.retry_at, job.message);
}

struct PcWorld::Parts {
    explicit Parts(std::size_t loop_count) : loops(loop_count) {}
    async::RunLoops loops;
    bool started = false;
    asio::thread_pool blocking{4};
    std::vector<std::unique_ptr<TestPc>> pcs;
};

namespace {

// Worlds that ended: their run time is stopped, but tasks nobody awaited may still hold their states.
std::vector<void*>& retired_worlds() {
    // Allocated and never freed, so the list outlives static destruction at exit.
    static auto* worlds = new std::vector<void*>;
    return *worlds;
}

std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-e2e-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the returned path already
    // exists.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

}  // namespace

PcWorld::PcWorld(std::size_t threads, std::filesystem::path folder)
    : folder_(folder.empty() ? fresh_folder() : folder), remove_folder_(folder.empty()), parts_(new Parts(threads)) {
    // The secret store's protection key lives under the configuration folder.
    set_variable("XDG_CONFIG_HOME", folder_ / "config");
    // Set once for the world, unlike the per-PC variables that TestPc sets.
    set_variable("XDG_DATA_HOME", folder_ / "data");
}

PcWorld::~PcWorld() {
    // The run loops and blocking pool stop before the folder is removed. Parts then goes into
    // retired_worlds instead of being deleted.
    parts_->loops.stop();
    parts_->blocking.stop();
    parts_->blocking.join();
    retired_worlds().push_back(parts_);
    // Only a folder the world made itself is removed, and errors are ignored.
    if (remove_folder_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

TestPc& PcWorld::add_pc(PcOptions options) {
    // Adding a PC after start throws std::logic_error. Each PC goes in its own folder, named by
    // options.name.
    if (parts_->started) throw std::logic_error("PCs are added before the world starts");
    auto folder = folder_ / options.name;
    parts_->pcs.push_back(
        std::make_unique<TestPc>(std::move(folder), parts_->loops.executors(), parts_->blocking, std::move(options)));
    return *parts_->pcs.back();
}

void PcWorld::start() {
    parts_->loops.start();
    parts_->started = true;
}

asio::any_io_executor PcWorld::executor() {
    return parts_->loops.first();
}

}  // namespace brivel::e2e
