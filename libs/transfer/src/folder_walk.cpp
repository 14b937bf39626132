/*
 * Opens a folder below a base folder one name at a time. Each step is opened relative to the
 * previous descriptor with O_NOFOLLOW, so no symbolic link inside the relative part is followed.
 * Folders that are missing are made along the way when `create` is set. The base itself is opened
 * by its path, so links within the base are followed. A failure carries an error number, or the
 * link's name when one step is a link. `open_partial_folder` is the same walk with only the
 * partial folder's last name below its parent.
 */
#include "brivel/transfer/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"

namespace brivel::transfer {
namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder that is made and then removed again by someone else before it can be opened is tried this often.
constexpr int create_attempts = 3;

bool is_symbolic_link(int parent, const std::string& name) {
    struct stat status {};
    return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Empty parts, "." and ".." are refused here, and so are parts with a root, so the walk can never
// leave the base.
bool is_plain_name(const std::filesystem::path& part) {
    return !part.empty() && part != "." && part != ".." && !part.has_root_path();
}

[[nodiscard]] std::expected<FileDescriptor, FolderWalkError> open_base(const std::filesystem::path& base, bool create) {
    FileDescriptor folder(::open(base.c_str(), folder_flags));
    if (!folder.is_open() && errno == ENOENT && create) {
        std::error_code error;
        std::filesystem::create_directories(base, error);
        if (error) return std::unexpected(FolderWalkError{error.value(), {}});
        folder = FileDescriptor(::open(base.c_str(), folder_flags));
    }
    if (!folder.is_open()) return std::unexpected(FolderWalkError{errno, {}});
    return folder;
}

// The folder `name` in `parent`, never through a link; made when missing and `create` is set.
[[nodiscard]] std::expected<FileDescriptor, FolderWalkError> open_child(int parent, const std::string& name,
                                                                        bool create) {
    int error = 0;
    // After `mkdirat` the open is tried again. If someone else removes the new folder before it is
    // opened, the next attempt makes it again. After three attempts, the last error from `openat`
    // is returned.
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        FileDescriptor folder(::openat(parent, name.c_str(), folder_flags | O_NOFOLLOW));
        if (folder.is_open()) return folder;
        error = errno;
        // A link fails as "not a folder" or as a loop, depending on where it leads.
        if ((error == ENOTDIR || error == ELOOP) && is_symbolic_link(parent, name)) {
            // The error carries the name of the link, so `display` shows "x is a symbolic link"
            // instead of an error number.
            return std::unexpected(FolderWalkError{ELOOP, name});
        }
        if (error != ENOENT || !create) break;
        // EEXIST means someone else made the folder first, and the next attempt opens that folder.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(FolderWalkError{errno, {}});
    }
    return std::unexpected(FolderWalkError{error, {}});
}

}  // namespace

std::string FolderWalkError::display() const {
    if (!link.empty()) return fmt::format("{} is a symbolic link", link);
    return platform::io_error_text(os_error);
}

std::expected<FileDescriptor, FolderWalkError> open_folder_below(const std::filesystem::path& base,
                                                                 const std::filesystem::path& relative, bool create) {
    auto folder = open_base(base, create);
    if (!folder) return folder;
    for (const auto& part : relative) {
        if (!is_plain_name(part)) return std::unexpected(FolderWalkError{EINVAL, {}});
        auto next = open_child(folder->get(), part.native(), create);
        if (!next) return next;
        folder = std::move(next);
    }
    return folder;
}

std::expected<FileDescriptor, FolderWalkError> open_partial_folder(const std::filesystem::path& partial_folder,
                                                                   bool create) {
    // For example, "/r/.partial" becomes the base "/r" with the relative part ".partial", so only
    // the last name is checked for links.
    return open_folder_below(partial_folder.parent_path(), partial_folder.filename(), create);
}

}  // namespace brivel::transfer
