// The commands of the saved places: the list with presence, saving a place after checking its number with
// that PC, removing one, and the admin edition's client-PIN commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brivel/app/commands/command_context.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/place.hpp"
#include "brivel/transfer/transfer_error.hpp"

namespace brivel::app::commands {

inline constexpr std::string_view saved_place_name = "Admin";

inline constexpr std::string_view bad_id_text = "the ID is 9 digits";
inline constexpr std::string_view own_id_text = "that is this PC's own ID";
inline constexpr std::string_view bad_number_text = "the number is 8 digits";
inline constexpr std::string_view no_number_text = "enter the 8-digit number";
inline constexpr std::string_view unknown_place_text = "unknown place";
inline constexpr std::string_view already_saved_text = "a place with this ID is already saved";
inline constexpr std::string_view expected_confirmation_text = "expected a confirmation";
inline constexpr std::string_view retry_advice_format = "{}. Open Ruzuror Admin on the admin's PC and try again";

// One row of `list_places`.
struct PlaceView {
    std::string device_id;  // grouped
    std::string name;
    std::optional<bool> online;  // none while presence is unknown
    bool needs_password = false;
    bool can_send = false;  // only the admin edition grants sending
};
nlohmann::ordered_json place_view_json(const PlaceView& view);

// The answer of `save_place`: the place was saved unchecked, and why; this edition always checks first.
struct Saved {
    std::optional<std::string> unchecked;
};
nlohmann::ordered_json saved_json(const Saved& saved);

[[nodiscard]] std::expected<std::vector<PlaceView>, std::string> list_places(AppState& state);

// The number to check: the typed one (normalised), else the previous place's saved number.
[[nodiscard]] std::expected<std::string, std::string> resolve_place_number(AppState& state,
                                                                           std::optional<std::uint64_t> previous_id,
                                                                           std::string_view typed);

// Reaches the PC, signs in with the number and asks it to confirm (`CheckOnly`, answered by
// `CheckConfirmed`); the connection is closed as done once confirmed. A failure says whether it may pass
// later (`Retry`) or not (`Fail`).
boost::asio::awaitable<std::expected<void, transfer::TransferFailure>> check_place_number(const CommandContext& context,
                                                                                          std::string number,
                                                                                          std::uint64_t device_id);

// A failed check as the user sees it: a lockout and a `Fail` as they came, any other `Retry` with the advice
// to open the admin application.
std::string place_check_failure_text(const transfer::TransferFailure& failure);

// Checks the number with the PC and, once confirmed, keeps it as the only place. `name` plays no part.
boost::asio::awaitable<std::expected<Saved, std::string>> save_place(const CommandContext& context,
                                                                     std::optional<std::string> previous_id,
                                                                     std::string device_id, std::string name,
                                                                     std::string typed_number);

[[nodiscard]] std::expected<void, std::string> remove_place(AppState& state, std::string_view device_id);

// Only the admin edition manages client PCs.
[[nodiscard]] std::expected<void, std::string> find_client(std::string_view device_id);
[[nodiscard]] std::expected<void, std::string> client_pin(std::string_view device_id);
[[nodiscard]] std::expected<void, std::string> allow_sending(std::string_view device_id);
[[nodiscard]] std::expected<void, std::string> stop_sending(std::string_view device_id);

// The saved place of every text, in order; "unknown place" at the first text that is not an ID or that no
// place has.
[[nodiscard]] std::expected<std::vector<Place>, std::string> find_place(AppState& state,
                                                                        std::span<const std::string> ids);

}  // namespace brivel::app::commands
