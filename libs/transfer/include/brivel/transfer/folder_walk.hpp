// Folders inside the receive folder, reached one name at a time from a descriptor of the folder above, never
// through a symbolic link. Someone with access to the receive folder (or an archive unpacked into it) may have
// left a link there that leads to another place; a received file or a partial file written through it would
// land outside the receive folder. Each step opens the next folder relative to the one before without
// following a link, so there is no moment between a check and its use in which a folder could be swapped for
// a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "brivel/transfer/file_descriptor.hpp"

namespace brivel::transfer {

// Why a folder could not be reached: the system error, or the symbolic link met on the way.
struct FolderWalkError {
    int os_error = 0;
    std::string link;  // the name of the symbolic link the walk stopped at; empty for other errors

    // "<link> is a symbolic link", or the system's text for the error.
    std::string display() const;
};

// Opens the folder `relative` below `base`: `base` as it is named, since it is the folder the user chose and
// may lie behind links of the user's own, then each folder of `relative` without following a link. With
// `create`, `base` and the folders above it and every missing folder of `relative` are created. `relative` is
// made of plain names (no root, no "." or ".."); an empty one gives `base` itself.
[[nodiscard]] std::expected<FileDescriptor, FolderWalkError> open_folder_below(const std::filesystem::path& base,
                                                                               const std::filesystem::path& relative,
                                                                               bool create);

// The partial folder: the folder above it as it is named, the partial folder itself never through a link.
[[nodiscard]] std::expected<FileDescriptor, FolderWalkError> open_partial_folder(
    const std::filesystem::path& partial_folder, bool create = false);

}  // namespace brivel::transfer
