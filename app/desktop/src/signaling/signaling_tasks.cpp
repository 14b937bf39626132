/*
 * Runs the background coroutines that keep a signaling connection going. The reader task reads
 * frames, decodes binary ones into events and passes each to the app callback and the broadcast
 * sender. A companion coroutine on the same strand closes the connection once no message or
 * control frame has arrived for the silence limit. When reading stops, the reader clears the
 * shared alive flag and stops the watcher. The heartbeat task sends a request and a ping each
 * period until the client reports not alive, and the supervisor keeps calling ensure_signaling
 * with a pause between rounds.
 */
#include "brivel/app/signaling/signaling_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/log/log.hpp"
#include "log_targets.hpp"

namespace brivel::app {

namespace asio = boost::asio;
using namespace brivel::signaling;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view connection_closed_text = "signaling connection closed";
constexpr std::string_view heartbeat_failed_text = "heartbeat failed";
constexpr std::string_view server_unavailable_text = "server unavailable, will retry";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// When the reader last heard anything, and the timer that closes a connection fallen silent. Used only on
// the connection's strand.
struct SilenceWatch {
    explicit SilenceWatch(const WebSocketClient::Strand& strand) : timer(strand) {}

    asio::steady_timer timer;
    Clock::time_point last_heard = Clock::now();
    bool reading_ended = false;
};

// Loops because last_heard can move forward while the timer waits. On each wake-up it closes only
// if the full limit has passed since the latest activity, and otherwise rearms. Example: limit 30
// s, heard at t=0, a frame at t=20; the wake at t=30 finds the deadline is now t=50 and waits
// again.
asio::awaitable<void> close_when_silent(std::shared_ptr<WebSocketClient> connection,
                                        std::shared_ptr<SilenceWatch> watch, Clock::duration limit) {
    while (!watch->reading_ended) {
        watch->timer.expires_at(watch->last_heard + limit);
        // The result is taken as a tuple so a cancel from the reader does not throw; reading_ended
        // is checked right after.
        co_await watch->timer.async_wait(use_tuple);
        if (watch->reading_ended) co_return;
        if (Clock::now() >= watch->last_heard + limit) {
            connection->close();
            co_return;
        }
    }
}

// The incoming-offer callback, when set, runs before the broadcast. Every event, offers included,
// then goes to the sender.
void hand_on(const SignalingEvent& event, const SignalingApp& app, SignalingEventSender& events) {
    if (const auto* offer = std::get_if<IncomingOffer>(&event); offer && app.on_incoming_offer) {
        app.on_incoming_offer(offer->session, offer->from);
    }
    events.send(event);
}

}  // namespace

asio::awaitable<void> signaling_reader_task(std::shared_ptr<WebSocketClient> reader, SignalingEventSender events,
                                            std::shared_ptr<std::atomic<bool>> alive, SignalingApp app) {
    // Runs on the connection's strand, like the watch and the control-frame observer.
    auto watch = std::make_shared<SilenceWatch>(reader->strand());
    // Control frames count as activity for the silence check even though read never returns them.
    reader->on_control_frame([watch] { watch->last_heard = Clock::now(); });
    asio::co_spawn(reader->strand(), close_when_silent(reader, watch, app.timings.reader_silence), asio::detached);

    for (;;) {
        auto message = co_await reader->read();
        // A failed or ended read leaves the loop and runs the cleanup below.
        if (!message) break;
        watch->last_heard = Clock::now();
        // Any message, text or binary, refreshes last_heard. Only binary payloads are decoded, and
        // a payload that fails to decode is dropped.
        if (!message->binary) continue;
        auto event = decode_signaling_event(message->payload);
        if (!event) continue;
        hand_on(*event, app, events);
    }
    // The flag is set before cancelling so the woken watcher returns instead of closing. Swapping
    // in an empty observer drops the callback's hold on the watch.
    watch->reading_ended = true;
    watch->timer.cancel();
    reader->on_control_frame([] {});
    alive->store(false);
    log::warn(signaling_log_target, connection_closed_text);
}

// Ticks are counted from a fixed start, so a slow send does not shift later ticks. With a 10 s
// period the ticks fall at 0, 10 and 20 s. If one tick's work runs late, the next wait returns at
// once.
asio::awaitable<void> signaling_heartbeat_task(std::shared_ptr<SignalingClient> client,
                                               SignalingTimings::Duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = Clock::now();
    for (;;) {
        if (!client->alive()) co_return;
        timer.expires_at(next_tick);
        co_await timer.async_wait(use_tuple);
        next_tick += period;
        const SignalingRequest heartbeat = Heartbeat{};
        if (auto sent = co_await signaling_send(*client, heartbeat); !sent) {
            log::warn(state_log_target, heartbeat_failed_text, {log::shown("error", sent.error().display())});
            // A failed send skips that tick's ping. Failures are only logged and the loop carries
            // on.
            continue;
        }
        if (auto pinged = co_await signaling_ping(*client); !pinged) {
            log::warn(state_log_target, heartbeat_failed_text, {log::shown("error", pinged.error().display())});
        }
    }
}

// Never returns. Each round runs ensure_signaling, logs a failure with its full text including the
// cause, and then waits supervisor_pause whether or not the round succeeded.
asio::awaitable<void> signaling_supervisor_task(AppState& state, const SignalingApp& app) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        {
            // The inner scope releases the result before the pause.
            auto client = co_await ensure_signaling(state, app);
            if (!client) {
                log::warn(app_log_target, server_unavailable_text, {log::shown("error", client.error().full_text())});
            }
        }
        pause.expires_after(app.timings.supervisor_pause);
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace brivel::app
