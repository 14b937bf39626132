// What the application's long-running tasks (send runs, receive tasks, the task commands) reach beside their
// own inputs: the state, the signaling set-up, the blocking pool, the notification window and their time
// limits. Built once at start-up and kept for the life of the program; tasks hold it by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/receive/partial_file_claims.hpp"
#include "brivel/app/signaling/signaling_app.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/async/run_loops.hpp"

namespace brivel::app {

// Opens the notification window of a finished incoming job. The desktop shell implements it; tests record
// the calls. Called from the run time's workers; must not block.
class ToastWindow {
public:
    virtual ~ToastWindow() = default;
    virtual void show_transfer_toast(std::uint64_t job_id) = 0;
};

// The limits of the receiving side. Production uses the defaults; tests shorten them.
struct ReceiveTimings {
    using Duration = std::chrono::steady_clock::duration;
    Duration route_event = std::chrono::seconds(20);         // per event while waiting for the sender's route
    Duration accept = std::chrono::seconds(20);              // the sender's QUIC session after the route is known
    Duration sign_in = std::chrono::seconds(20);             // the whole sign-in exchange
    Duration first_message = std::chrono::seconds(60);       // the first message after the sign-in
    Duration chunk = std::chrono::seconds(90);               // each `FileChunk`
    Duration close_after_check = std::chrono::seconds(5);    // after `CheckConfirmed` and `TransferRefused`
    Duration close_after_report = std::chrono::seconds(15);  // after `FinalReport`
    // The whole wait for the sender's route, however many other events keep each 20 s wait alive. The task
    // holds its slot meanwhile, and events of other sessions (every offer this PC is sent, its own presence
    // answers) can come more often than that for as long as they like; the server forgets a session whose
    // set-up has not ended within a minute, so no route comes after that.
    Duration route_whole = std::chrono::seconds(60);
};

// The limits of the sending side.
struct SendTimings {
    using Duration = std::chrono::steady_clock::duration;
    PeerTimings peer;                            // reaching the other PC and signing in
    std::chrono::milliseconds cancel_poll{200};  // the cancel watcher's pause
    Duration reply = std::chrono::seconds(600);  // the answer to the offer, and the final report
};

// Places in the runs where a test can make a run fail by an exception that no error value foresees, to prove
// that the run still ends its job, or count what a run did (the chunks it sent before its peer died).
enum class FaultPoint {
    sending_files,  // a send run, once its job is transferring
    saving_file,    // a receive task's saving of a verified file, on the blocking pool
    chunk_sent,     // a send run, after each chunk was handed to the transport
};
// Called at every fault point; the program sets none.
using FaultHook = std::function<void(FaultPoint)>;

struct AppHandle {
    AppState& state;
    SignalingApp signaling;                   // its offer hook starts the receive tasks
    async::TaskExecutors run_time;            // where the tasks are spawned: `run_time.next()` for each
    boost::asio::thread_pool& blocking_pool;  // hashing and other long file work
    ToastWindow* toast = nullptr;             // none: no window opens
    SendTimings send;
    ReceiveTimings receive;
    FaultHook fault_hook;
    std::shared_ptr<PartialFileClaims> partial_file_claims = std::make_shared<PartialFileClaims>();
};

inline void fault_point(const FaultHook& hook, FaultPoint point) {
    if (hook) hook(point);
}

}  // namespace brivel::app
