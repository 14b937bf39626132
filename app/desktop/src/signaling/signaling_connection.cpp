/*
 * Opens and registers the connection to the signaling server and keeps one shared client in
 * state.signaling. ensure_signaling, holding the slot lock, reuses a live client or calls
 * durezud_and_register. That call parses the URL, opens the websocket, sends Register with any
 * stored device ID and reads until Registered, then starts a reader task. The ID the server gives
 * is then saved, the client published and a heartbeat task started. current_signaling_connection
 * only peeks at the slot and never waits for a connect in progress.
 */
#include "brivel/app/signaling/signaling_connection.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>

#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/log/log.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/platform/utf8.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/signaling/websocket_url.hpp"
#include "log_targets.hpp"

namespace brivel::app {

namespace asio = boost::asio;
using namespace brivel::signaling;

namespace {

constexpr std::string_view remember_id_failed_text = "could not remember this PC's ID";

bool connection_ended(const boost::system::error_code& error) {
    // These errors end the connection quietly and are reported as closed during registration, not
    // as websocket errors.
    return error == boost::beast::websocket::error::closed || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::connection_aborted;
}

// Reads until `Registered`: other events are dropped, other kinds of message ignored.
asio::awaitable<std::expected<std::uint64_t, SignalingError>> await_registration(WebSocketClient& connection) {
    for (;;) {
        auto message = co_await connection.read();
        if (!message) {
            if (connection_ended(message.error()))
                co_return std::unexpected(SignalingError::closed_during_registration());
            co_return std::unexpected(SignalingError::websocket(message.error()));
        }
        // Text messages are skipped; only binary ones are decoded.
        if (!message->binary) continue;
        auto event = decode_signaling_event(message->payload);
        // A binary message that does not decode ends registration.
        if (!event) co_return std::unexpected(SignalingError::undecodable(event.error().display()));
        if (const auto* refused = std::get_if<ServerError>(&*event)) {
            co_return std::unexpected(SignalingError::refused_registration(refused->message));
        }
        if (const auto* registered = std::get_if<Registered>(&*event)) co_return registered->id;
    }
}

void remember_device_id(const platform::SecretFileStore& secrets, std::uint64_t id) {
    auto saved = platform::save_secret(secrets, security::device_id_key, std::to_string(id));
    // A failure is only logged: the connection goes on with the ID the server gave, though it is
    // not stored for the next start.
    if (!saved) log::warn(state_log_target, remember_id_failed_text, {log::shown("error", saved.error().display())});
}

}  // namespace

std::string signaling_url() {
    const char* value = std::getenv(std::string(signaling_url_variable).c_str());
    // The variable overrides the default only when it is set and is valid UTF-8.
    if (value != nullptr && platform::is_valid_utf8(value)) return value;
    return std::string(default_signaling_url);
}

asio::awaitable<std::expected<SignalingParts, SignalingError>> durezud_and_register(
    std::string_view address, std::optional<std::uint64_t> known_id, const SignalingApp& app,
    std::chrono::steady_clock::time_point deadline) {
    auto url = parse_websocket_url(address);
    if (!url) co_return std::unexpected(SignalingError::connecting(url.error()));
    auto executor = co_await asio::this_coro::executor;
    auto opened = co_await WebSocketClient::open(executor, std::move(*url), deadline, app.resolve_name);
    if (!opened) co_return std::unexpected(SignalingError::connecting(opened.error().message()));
    std::shared_ptr<WebSocketClient> connection = std::move(*opened);

    // Requests are named locals, made before the co_await (docs/coroutines.md).
    const SignalingRequest registration = Register{known_id};
    auto registration_bytes = encode_signaling_request(registration);
    if (auto error = co_await connection->write_binary(std::move(registration_bytes))) {
        // Closed on each failure after opening, since nothing else holds the connection yet.
        connection->close();
        co_return std::unexpected(SignalingError::websocket(error));
    }
    auto id = co_await await_registration(*connection);
    if (!id) {
        connection->close();
        co_return std::unexpected(id.error());
    }
    // Cleared once registration succeeds, so the connect deadline does not carry over to the
    // connection's later use.
    co_await connection->clear_deadline();

    SignalingEventSender events(signaling_event_capacity);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // The reader runs on the connection's strand and shares the alive flag with the returned
    // parts.
    asio::co_spawn(connection->strand(), signaling_reader_task(connection, events, alive, app), asio::detached);
    co_return SignalingParts{std::move(connection), std::move(events), std::move(alive), *id};
}

asio::awaitable<std::expected<std::shared_ptr<SignalingClient>, SignalingError>> ensure_signaling(
    AppState& state, const SignalingApp& app) {
    auto slot_guard = co_await state.signaling.lock.lock();
    // Holding the slot lock across the whole connect makes concurrent callers wait and then reuse
    // the client the first one made.
    if (state.signaling.client && state.signaling.client->alive()) co_return state.signaling.client;

    const std::string address = signaling_url();
    const auto known_id = security::stored_device_id(state.secrets);
    const auto deadline = std::chrono::steady_clock::now() + app.timings.connect_limit;
    auto parts = co_await durezud_and_register(address, known_id, app, deadline);
    if (!parts) {
        // Any failure once the deadline has passed is reported as a timeout, whatever the
        // underlying error.
        if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(SignalingError::timed_out());
        co_return std::unexpected(parts.error());
    }

    // The ID is saved on each connect, so the next start registers with it as known_id.
    remember_device_id(state.secrets, parts->id);
    auto client = std::make_shared<SignalingClient>(std::move(*parts));
    state.signaling.client = client;
    // The heartbeat is spawned on the caller's executor with its own reference to the client.
    asio::co_spawn(co_await asio::this_coro::executor, signaling_heartbeat_task(client, app.timings.heartbeat_period),
                   asio::detached);
    co_return client;
}

std::shared_ptr<SignalingClient> current_signaling_connection(AppState& state) {
    auto slot_guard = state.signaling.lock.try_lock();
    // While ensure_signaling holds the lock, for example in the middle of a connect, this returns
    // nullptr instead of waiting.
    if (!slot_guard.owns_lock()) return nullptr;
    if (state.signaling.client && state.signaling.client->alive()) return state.signaling.client;
    return nullptr;
}

}  // namespace brivel::app
