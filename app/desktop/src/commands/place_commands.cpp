/*
 * Carries out the saved-place commands: listing places, saving a place once its connection number
 * has been checked with the peer, removing one and looking places up by ID. `save_place` parses
 * the IDs, takes the number from the typed text or from the previous place's stored password, and
 * opens a session through `check_place_number`. Only after the peer confirms does it make that
 * place the only saved one through `keep_checked_place`, under the list's lock, and then forget
 * presence. `client_pin`, `allow_sending` and `stop_sending` all fail with
 * `security::admin_only_text`.
 */
#include "brivel/app/commands/place_commands.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "brivel/app/commands/pc_id_text.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/state/device_id.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/platform/utf8.hpp"
#include "brivel/security/app_login.hpp"
#include "brivel/security/backoff.hpp"
#include "brivel/security/pin.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"
#include "brivel/transport/session_message.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::app::commands {
namespace {

using transfer::FailureKind;
using transfer::TransferError;
using transfer::TransferFailure;

// Turns a raw transfer error into a `TransferFailure`, whose kind and text
// `place_check_failure_text` reads.
std::unexpected<TransferFailure> check_failed(TransferError error) {
    return std::unexpected(transfer::classify_transfer_error(std::move(error)));
}

bool holds_id(std::span<const Place> places, std::uint64_t device_id) {
    return std::ranges::find(places, device_id, &Place::device_id) != places.end();
}

// Keeps the checked place as the only one: the other places of the snapshot go (their outgoing jobs
// cancelled), then the number is saved and the place written, under the list's lock.
[[nodiscard]] std::expected<void, std::string> keep_checked_place(AppState& state, std::span<const Place> snapshot,
                                                                  std::uint64_t device_id, const std::string& number) {
    // Places are removed one at a time. If a removal fails, the places already removed stay gone
    // and the checked place is not saved.
    for (const Place& place : snapshot) {
        if (place.device_id == device_id) continue;
        cancel_peer_jobs(state.jobs, place.device_id);
        auto removed = remove_saved_place(state.places, state.secrets, place.device_id);
        if (!removed) return removed;
    }
    // Judged on the snapshot taken before the network check, so a save of the same ID made during
    // the check can be told apart below.
    const bool saved_before = holds_id(snapshot, device_id);

    auto list = state.places.list.lock();
    if (!list) return std::unexpected(std::string(list_unavailable_text));
    std::vector<Place>& places = **list;
    // If the ID was absent from the snapshot but is in the live list now, it was saved while this
    // check ran, and this save is refused.
    if (!saved_before && holds_id(places, device_id)) return std::unexpected(std::string(already_saved_text));

    // The number is stored before the list changes, so a failed store leaves the list and its file
    // as they were.
    auto stored = platform::save_secret(state.secrets, security::place_password_key(device_id), number);
    if (!stored) return std::unexpected(stored.error().display());

    Place place{device_id, std::string(saved_place_name)};
    auto existing = std::ranges::find(places, device_id, &Place::device_id);
    // A place saved before and still listed is replaced in its slot. One saved before but removed
    // meanwhile, or never saved, is appended.
    if (saved_before && existing != places.end()) {
        *existing = std::move(place);
    } else {
        places.push_back(std::move(place));
    }
    // The whole list is written while the lock is still held.
    return write_places_file(state.places.file, places);
}

// Until the next presence round, nobody knows which places are online.
void forget_presence(AppState& state) {
    // The set becomes empty rather than cleared, so `list_places` reports `online` as null for
    // every place until presence is known again.
    if (auto online = state.online_peers.lock()) **online = std::nullopt;
}

}  // namespace

nlohmann::ordered_json place_view_json(const PlaceView& view) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["deviceId"] = view.device_id;
    value["name"] = view.name;
    // `online` is JSON null when presence is unknown, so the front end can tell it from false.
    value["online"] = view.online ? nlohmann::ordered_json(*view.online) : nlohmann::ordered_json(nullptr);
    value["needsPassword"] = view.needs_password;
    value["canSend"] = view.can_send;
    return value;
}

nlohmann::ordered_json saved_json(const Saved& saved) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    // `unchecked` becomes null when the optional is empty, as it is for the `Saved{}` that
    // `save_place` answers.
    value["unchecked"] = saved.unchecked ? nlohmann::ordered_json(*saved.unchecked) : nlohmann::ordered_json(nullptr);
    return value;
}

std::expected<std::vector<PlaceView>, std::string> list_places(AppState& state) {
    if (auto unlocked = ensure_unlocked(state); !unlocked) return std::unexpected(std::move(unlocked.error()));
    OnlinePeers online;
    {
        // Presence is copied under its lock, so that lock is not held while secrets are read
        // below.
        auto peers = state.online_peers.lock();
        if (!peers) return std::unexpected(std::string(peers.error().display()));
        online = **peers;
    }
    std::vector<PlaceView> views;
    for (Place& place : places_snapshot(state.places)) {
        std::optional<bool> is_online;
        // With no presence round yet, `is_online` stays empty. Otherwise a place is online exactly
        // when its ID is in the set.
        if (online) is_online = online->contains(place.device_id);
        // A place needs a password when no password is stored under its ID.
        const bool needs_password = !security::load_place_password(state.secrets, place.device_id);
        // `canSend` is false for every view built here.
        views.push_back({format_device_id(place.device_id), std::move(place.name), is_online, needs_password, false});
    }
    return views;
}

// Text with anything but white space takes priority and must normalize as a PIN. Blank text falls
// back to the password stored for `previous_id`. With neither, the answer is `no_number_text`. For
// example, editing a place and leaving the field blank reuses the number saved for its old ID.
std::expected<std::string, std::string> resolve_place_number(AppState& state, std::optional<std::uint64_t> previous_id,
                                                             std::string_view typed) {
    if (!platform::trim_white_space(typed).empty()) {
        auto number = security::normalize_pin(typed);
        if (!number) return std::unexpected(std::string(bad_number_text));
        return std::move(*number);
    }
    if (previous_id) {
        if (auto saved = security::load_place_password(state.secrets, *previous_id)) return std::move(*saved);
    }
    return std::unexpected(std::string(no_number_text));
}

boost::asio::awaitable<std::expected<void, TransferFailure>> check_place_number(const CommandContext& context,
                                                                                std::string number,
                                                                                std::uint64_t device_id) {
    // Opens a session to the peer with the number being checked. A failure here is already a
    // `TransferFailure` and is passed on unchanged.
    auto session =
        co_await durezud_to_peer(context.app.state, context.app.signaling, number, device_id, context.place_check.peer);
    if (!session) co_return std::unexpected(std::move(session.error()));
    transport::SessionTransport& peer = *session->transport;

    // `CheckOnly` asks the peer only to confirm the number, without starting a transfer.
    auto asking = transport::send_session_message(peer, transport::CheckOnly{});
    auto asked = co_await std::move(asking);
    if (!asked) co_return check_failed(TransferError::Durezudion{std::move(asked.error())});

    // The wait for the answer is bounded by `context.place_check.confirmation`.
    auto answer = co_await transfer::recv_message_timeout(peer, context.place_check.confirmation);
    if (!answer) co_return check_failed(std::move(answer.error()));
    // Only a confirmation closes the connection through `close_connection_done` and counts as
    // success.
    if (std::holds_alternative<transport::CheckConfirmed>(*answer)) {
        transport::close_connection_done(peer.connection());
        co_return std::expected<void, TransferFailure>();
    }
    // A refusal carries the peer's own reason into the failure. Any other message is a protocol
    // error.
    if (const auto* refused = std::get_if<transport::SignInRefused>(&*answer)) {
        co_return check_failed(TransferError::Refused{refused->reason});
    }
    co_return check_failed(TransferError::Protocol{expected_confirmation_text});
}

std::string place_check_failure_text(const TransferFailure& failure) {
    // Retry failures get advice added around their text through `retry_advice_format`, except
    // lockout texts, which are shown unchanged.
    if (failure.kind == FailureKind::Retry && !security::is_lockout_text(failure.text)) {
        return fmt::format(retry_advice_format, failure.text);
    }
    return failure.text;
}

boost::asio::awaitable<std::expected<Saved, std::string>> save_place(const CommandContext& context,
                                                                     std::optional<std::string> previous_id,
                                                                     std::string device_id, std::string name,
                                                                     std::string typed_number) {
    (void)name;  // every saved place is named `saved_place_name`
    AppState& state = context.app.state;
    if (auto unlocked = ensure_unlocked(state); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    const auto id = parse_pc_id(device_id);
    if (!id) co_return std::unexpected(std::string(bad_id_text));
    // An ID equal to this PC's stored device ID is refused.
    if (security::stored_device_id(state.secrets) == id) co_return std::unexpected(std::string(own_id_text));
    // A previous ID that does not parse counts as none, so a blank number then fails with
    // `no_number_text`.
    const std::optional<std::uint64_t> previous = previous_id ? parse_pc_id(*previous_id) : std::nullopt;
    // The snapshot is taken before the network check, and `keep_checked_place` compares against it
    // afterwards.
    const std::vector<Place> snapshot = places_snapshot(state.places);
    auto number = resolve_place_number(state, previous, typed_number);
    if (!number) co_return std::unexpected(std::move(number.error()));

    // The check awaits the network, so the app state may change before the code below runs.
    auto checked = co_await check_place_number(context, *number, *id);
    if (!checked) co_return std::unexpected(place_check_failure_text(checked.error()));

    // Checked again because the app may have been locked during the network check.
    if (auto unlocked = ensure_unlocked(state); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    auto kept = keep_checked_place(state, snapshot, *id, *number);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    // Presence is forgotten only after a successful save.
    forget_presence(state);
    co_return Saved{};
}

std::expected<void, std::string> remove_place(AppState& state, std::string_view device_id) {
    // Order matters: jobs to the peer are cancelled and its send PIN is cleared before the place
    // goes. A failure to clear the PIN leaves the place saved.
    if (auto unlocked = ensure_unlocked(state); !unlocked) return unlocked;
    const auto id = parse_pc_id(device_id);
    // An ID that does not parse is answered as an unknown place, like an ID that is not saved.
    if (!id) return std::unexpected(std::string(unknown_place_text));
    cancel_peer_jobs(state.jobs, *id);
    if (auto cleared = security::clear_send_pin(state.secrets, *id); !cleared) {
        return std::unexpected(cleared.error().display());
    }
    return remove_saved_place(state.places, state.secrets, *id);
}

// Ignores the ID and always fails with the admin-only text, and so do the three commands that call
// it.
std::expected<void, std::string> find_client(std::string_view) {
    return std::unexpected(std::string(security::admin_only_text));
}

std::expected<void, std::string> client_pin(std::string_view device_id) {
    return find_client(device_id);
}

std::expected<void, std::string> allow_sending(std::string_view device_id) {
    return find_client(device_id);
}

std::expected<void, std::string> stop_sending(std::string_view device_id) {
    return find_client(device_id);
}

// Every ID must parse and name a saved place. The first one that does not fails the whole lookup,
// and the result keeps the order of `ids`.
std::expected<std::vector<Place>, std::string> find_place(AppState& state, std::span<const std::string> ids) {
    std::vector<Place> places;
    for (const std::string& text : ids) {
        const auto id = parse_pc_id(text);
        auto place = id ? find_saved_place(state, *id) : std::nullopt;
        if (!place) return std::unexpected(std::string(unknown_place_text));
        places.push_back(std::move(*place));
    }
    return places;
}

}  // namespace brivel::app::commands
