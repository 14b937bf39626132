// The commands of the transfer list and the history: describing chosen paths, queueing sends to saved
// places, steering the jobs, the notification window's job, and the newest history records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/app/commands/chosen_paths.hpp"
#include "brivel/app/jobs/job.hpp"
#include "brivel/app/jobs/transfer_record.hpp"
#include "brivel/app/state/app_state.hpp"

namespace brivel::app::commands {

inline constexpr std::string_view nothing_to_send_text = "choose something to send";
inline constexpr std::string_view no_place_text = "choose at least one place";
inline constexpr std::string_view invalid_utf8_stream_text = "stream did not contain valid UTF-8";
// The most records `history` answers.
inline constexpr std::size_t history_reply_limit = 500;

[[nodiscard]] std::expected<std::vector<Chosen>, std::string> describe_paths(
    AppState& state, std::span<const std::filesystem::path> paths);

// One queued outgoing job per place, each with all the paths.
[[nodiscard]] std::expected<void, std::string> send(AppState& state, std::span<const std::string> place_ids,
                                                    std::span<const std::filesystem::path> paths);

// Every job, newest first.
[[nodiscard]] std::expected<std::vector<Job>, std::string> list_transfers(AppState& state);
[[nodiscard]] std::expected<void, std::string> cancel_transfer(AppState& state, std::uint64_t id);
// Queues a failed, cancelled or waiting outgoing job again with no attempts counted.
[[nodiscard]] std::expected<void, std::string> retry_transfer(AppState& state, std::uint64_t id);
// Drops the done, failed and cancelled jobs.
[[nodiscard]] std::expected<void, std::string> clear_finished(AppState& state);
// The job when it is incoming; works while locked.
std::optional<Job> notification(AppState& state, std::uint64_t id);

// The newest 500 records of the history, newest first.
[[nodiscard]] std::expected<std::vector<TransferRecord>, std::string> history(AppState& state);

}  // namespace brivel::app::commands
