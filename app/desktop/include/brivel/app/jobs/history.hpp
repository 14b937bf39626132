// The signed history: one compact JSON `TransferRecord` per line of "history.log", appended when a transfer
// ends done or failed, signed with this PC's Ed25519 device key. Nothing ever rewrites or shortens it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "brivel/app/jobs/transfer_record.hpp"
#include "brivel/app/state/device_key.hpp"

namespace brivel::app {

struct AppState;

// Most file names a record keeps; `file_count` still tells how many there were.
inline constexpr std::size_t max_history_file_names = 20;
inline constexpr std::string_view history_log_target = "brivel_durezud_lib::state";
inline constexpr std::string_view history_not_written_message = "could not write the history";

// Keeps the first 20 names, signs the record's compact JSON with an empty "signatureHex", and appends the
// signed line to the history file (creating it and its folder when missing) with a single write. A failure
// is logged as a warning and the record is lost; the caller is never told.
void append_history_record(const std::filesystem::path& history_path, const DeviceKey& key, TransferRecord record);
void append_history_record(AppState& state, TransferRecord record);

// The records of the lines that parse, in file order. A line that is not one record (an empty line, a damaged
// or cut line) is skipped. A carriage return before a line feed is ignored.
std::vector<TransferRecord> read_history(std::string_view text);

}  // namespace brivel::app
