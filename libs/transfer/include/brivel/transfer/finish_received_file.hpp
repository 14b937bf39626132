// Finishing a received file: flush it to disk, prove it against the announced digest, create the folders of
// its destination, claim a free name that overwrites nothing, and move the partial file onto it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/receiving_file.hpp"

namespace brivel::transfer {

inline constexpr std::string_view arrived_damaged_text = "arrived damaged (the file may have changed while sending)";
inline constexpr std::string_view no_folder_text = "cannot save: no folder";
inline constexpr std::string_view no_file_name_text = "cannot save: no file name";
inline constexpr std::string_view too_many_names_text = "cannot save: too many files with this name";
// Numbered variants of a taken name go up to "name (999).ext".
inline constexpr unsigned max_name_number = 999;

// Saves the received file under the receive folder at the plan's relative path, or at the first free
// "stem (n).ext" beside it: `verify_received_file`, then `save_verified_file`. Returns the final path, or the
// text of why the file was not saved. The partial file is deleted only when its digest is wrong; on every other
// failure it is kept for a later resume. Blocking file-system work.
[[nodiscard]] std::expected<std::filesystem::path, std::string> finish_received_file(
    ReceivingFile file, const std::filesystem::path& receive_folder, const IncomingFilePlan& plan);

// The first half of finishing, which may run for many files at once: flushes the partial file to disk and
// proves it against the announced digest (a damaged file is deleted). The verified file, still open and held
// until it is saved, or the failure text.
[[nodiscard]] std::expected<ReceivingFile, std::string> verify_received_file(ReceivingFile file,
                                                                             const IncomingFilePlan& plan);

// The second half, for a verified partial file: creates the destination's folders, claims the first free name
// and moves the partial file onto it, then lets the file go. Files that may share a name are saved one after the
// other in file order, so that the earlier one keeps the plain name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_verified_file(
    ReceivingFile verified, const std::filesystem::path& receive_folder, const IncomingFilePlan& plan);

}  // namespace brivel::transfer
