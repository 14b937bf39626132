/*
 * Repeatedly asks the signaling server which saved places are online and publishes the answer in
 * state.online_peers. Each pass holds the client's exchange lock for the whole question and
 * answer. It also subscribes to events before sending Presence, so the Online answer cannot slip
 * past unseen. Any failure yields an empty result, which is published as it is in place of the
 * last set.
 */
#include "brivel/app/signaling/presence.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/signaling/signaling_client.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/signaling/signaling_events.hpp"
#include "brivel/signaling/server_texts.hpp"

namespace brivel::app {

namespace asio = boost::asio;
using namespace brivel::signaling;

namespace {

std::vector<std::uint64_t> saved_place_ids(AppState& state) {
    std::vector<std::uint64_t> ids;
    for (const auto& place : places_snapshot(state.places)) ids.push_back(place.device_id);
    return ids;
}

// Waits for the answer to the `Presence` just sent.
asio::awaitable<OnlinePeers> await_online(SignalingClient& client, SignalingEvents& events,
                                          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto next = co_await next_signaling_event(events, deadline);
        // next is empty once the deadline has passed.
        if (!next) co_return std::nullopt;
        if (!*next) {
            // Only a closed channel ends the wait; other receive errors go on to the next event.
            if (next->error().kind == async::BroadcastError::Kind::Closed) co_return std::nullopt;
            continue;  // fell behind: the answer may still come
        }
        if (const auto* online = std::get_if<Online>(&**next)) {
            co_return std::set<std::uint64_t>(online->ids.begin(), online->ids.end());
        }
        if (const auto* error = std::get_if<ServerError>(&**next); error && error->message == malformed_message_text) {
            // The server did not understand Presence; the flag makes every later pass return at
            // once.
            client.presence_unsupported().store(true);
            co_return std::nullopt;
        }
    }
}

}  // namespace

asio::awaitable<OnlinePeers> presence_pass(AppState& state, const SignalingTimings& timings) {
    auto ids = saved_place_ids(state);
    auto client = current_signaling_connection(state);
    // Without a connection, with no saved places, or with a server known not to support Presence,
    // nothing is asked.
    if (!client || ids.empty() || client->presence_unsupported().load()) co_return std::nullopt;

    auto exchange = co_await client->exchange().lock();
    auto events = subscribe(*client);
    // Only the first presence_max_ids places are asked about.
    ids.resize(std::min(ids.size(), presence_max_ids));
    const SignalingRequest question = Presence{std::move(ids)};
    auto sent = co_await signaling_send(*client, question);
    if (!sent) co_return std::nullopt;
    co_return co_await await_online(*client, events, std::chrono::steady_clock::now() + timings.presence_wait);
}

asio::awaitable<void> presence_task(AppState& state, SignalingTimings timings) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto result = co_await presence_pass(state, timings);
        *state.online_peers.lock_anyway() = std::move(result);
        pause.expires_after(timings.presence_pause);
        // as_tuple keeps an aborted wait from throwing, so the loop goes on to the next pass.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace brivel::app
