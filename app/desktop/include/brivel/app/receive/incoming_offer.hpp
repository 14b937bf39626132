// The checks of an incoming offer before its files are planned: the sender's name made fit to show, the
// number of files, and the partial folder of the receive folder, made ready and rid of old partial files.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "brivel/transfer/transfer_error.hpp"

namespace brivel::app {

// Most characters of the sender's name that are kept.
inline constexpr std::size_t max_sender_name_characters = 64;
// An offer holds 1 to 10,000 files.
inline constexpr std::size_t max_offered_files = 10'000;
// Partial files older than this are removed before an offer is planned.
inline constexpr std::chrono::seconds partial_file_life{604'800};

inline constexpr std::string_view expected_offer_text = "expected an offer";
inline constexpr std::string_view bad_file_count_text = "bad number of files";

// Drops every character below U+0020 and from U+007F to U+009F, and the controls that turn the direction of
// text (which could make the name read as another), then keeps the first 64 characters.
std::string clean_sender_name(std::string_view name);

// `Protocol` "bad number of files" unless 1 to 10,000 files are offered.
[[nodiscard]] std::expected<void, transfer::TransferError> check_offered_file_count(std::size_t count);

// Creates the receive folder's partial folder and the folders above it, and returns it. `File` with
// "cannot use the receive folder: {}" when that fails.
[[nodiscard]] std::expected<std::filesystem::path, transfer::TransferError> prepare_partial_folder(
    const std::filesystem::path& receive_folder);

// Deletes, as files, the entries of the partial folder last written more than 7 days before `now` (exactly
// 7 days is kept; a time in the future is kept). Folders, unreadable entries and failed deletions are left
// alone; an unreadable folder skips the clean-up.
void remove_old_partial_files(const std::filesystem::path& partial_folder,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace brivel::app
