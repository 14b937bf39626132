/*
 * Reads whole files, reporting a missing file as an empty optional, and replaces files by writing
 * and fsyncing a temporary sibling, renaming it over the target, then syncing the folder so the
 * rename itself reaches the disk.
 */
#include "brivel/platform/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brivel/platform/io_error.hpp"
#include "linux/posix_file.hpp"

namespace brivel::platform {
namespace {

// lstat does not follow links, so a symlink never counts as read-only; any stat failure, a missing
// file included, gives false and lets the replacement go ahead.
bool is_read_only_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file_if_exists(
    const std::filesystem::path& path) {
    auto fd = posix::open_for_reading(path);
    if (!fd) {
        // Only a missing file maps to "absent"; permission and other errors are passed on.
        if (fd.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(fd.error());
    }
    auto bytes = posix::read_all(fd->get());
    if (!bytes) return std::unexpected(bytes.error());
    return std::move(*bytes);
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
    // Renaming would replace a read-only file; the owner's choice to protect it is kept instead.
    if (is_read_only_file(path)) return std::unexpected(std::error_code(EACCES, std::system_category()));
    auto temp = posix::create_temp_beside(path);
    if (!temp) return std::unexpected(temp.error());
    // finish_temp has already removed the temporary file when it fails.
    if (auto finished = posix::finish_temp(*temp, bytes); !finished) return finished;
    if (::rename(temp->path.c_str(), path.c_str()) != 0) {
        // The error is taken before unlink, which could overwrite errno.
        auto error = last_os_error();
        ::unlink(temp->path.c_str());
        return std::unexpected(error);
    }
    // The data is already in place; a failed folder sync is ignored.
    posix::sync_folder(path.parent_path());
    return {};
}

}  // namespace brivel::platform
