/*
 * Turns the paths a user picked into the list of regular files to send, each with its offered
 * name, size and SHA-256. collect_send_files walks each path depth-first in byte order of names,
 * skipping symbolic links inside folders and anything that is neither a file nor a folder. It
 * enforces the size and count limits before any byte is read. build_send_manifest then hashes the
 * files in that order through one shared buffer, checking for cancellation between reads and
 * reporting progress throttled by a RateMeter. The size recorded is the count of bytes actually
 * hashed, which may differ from the size seen during the walk.
 */
#include "brivel/transfer/send_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/file_descriptor.hpp"
#include "brivel/transfer/path_text.hpp"
#include "brivel/transfer/transfer_limits.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace brivel::transfer {
namespace {

constexpr std::size_t hash_read_size = 256 * 1024;

TransferError cannot_read(std::string_view what, int error_number) {
    return TransferError::File{fmt::format("cannot read {}: {}", what, platform::io_error_text(error_number))};
}

// A name found on disk as one part of the name offered to the other PC. On Linux "\" is an ordinary character
// in a file name, but the other PC splits an offered name at every "\" as at "/", so "back\slash.txt" would
// arrive as a folder "back" holding "slash.txt", and "..\up.txt" or "\lead.txt" would make it refuse the whole
// send as unsafe, every retry alike. It travels as "_" instead: such a file arrives beside its siblings.
std::string offered_name_part(std::string_view on_disk) {
    // Invalid UTF-8 in a name is replaced, so the offered name may differ from the bytes on disk;
    // the path to open keeps the on-disk name.
    std::string part = to_valid_utf8(on_disk);
    std::ranges::replace(part, '\\', '_');
    return part;
}

struct FolderEntry {
    // Raw bytes, so that appending it to the folder's path opens the very entry that was listed.
    std::string name;  // the name's bytes
    bool is_link = false;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of a folder, "." and ".." left out, sorted by the bytes of their names.
[[nodiscard]] std::expected<std::vector<FolderEntry>, int> list_folder(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::unexpected(errno);
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_link = entry->d_type == DT_LNK;
        // Some file systems leave the type unknown; the entry is then examined without following
        // it, so a link is still seen as a link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::unexpected(errno);
            }
            is_link = S_ISLNK(status.st_mode);
        }
        entries.push_back({std::string(name), is_link});
    }
    // Names within one folder are unique, so any sort is a stable one.
    std::ranges::sort(entries, {}, &FolderEntry::name);
    return entries;
}

[[nodiscard]] std::expected<SendFileEntry, TransferError> hashable_entry(const std::filesystem::path& path,
                                                                         std::string_view relative_name,
                                                                         std::uint64_t size, std::size_t files_before) {
    // Both limits are checked on the size from the walk, before hashing starts.
    if (size > max_file_size)
        return std::unexpected(TransferError::File{fmt::format("{} is too large", relative_name)});
    // files_before is the count already collected, so with a limit of N the file that would be
    // number N + 1 is refused.
    if (files_before >= max_files_per_transfer) {
        return std::unexpected(
            TransferError::File{fmt::format("more than {} files; zip the folder first", max_files_per_transfer)});
    }
    return SendFileEntry{path, std::string(relative_name), size};
}

[[nodiscard]] std::expected<ManifestEntry, TransferError> hash_file(
    const SendFileEntry& file, std::span<std::uint8_t> buffer, const std::atomic<bool>& cancel,
    const std::function<void(std::uint64_t)>& on_bytes) {
    FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(cannot_read(file.name, errno));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hash;
    std::uint64_t size = 0;
    for (;;) {
        // Checked before every read, so a cancel takes effect within one buffer of up to 256 KiB.
        if (cancel.load()) return std::unexpected(TransferError::Cancelled{});
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(cannot_read(file.name, errno));
        if (got == 0) break;
        const auto count = static_cast<std::size_t>(got);
        hash.update(buffer.first(count));
        // The size kept is what was read, not what the walk saw, so a file that grew or shrank
        // meanwhile is described as it was hashed.
        size += count;
        on_bytes(count);
    }
    return ManifestEntry{file.path, file.name, size, hash.finish()};
}

}  // namespace

std::expected<void, TransferError> collect_send_files(const std::filesystem::path& path, std::string_view relative_name,
                                                      std::vector<SendFileEntry>& files) {
    struct stat status {};
    // stat follows symbolic links, so a link picked directly is sent as its target, unlike links
    // found inside a folder.
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(cannot_read(path_to_string(path), errno));

    if (S_ISREG(status.st_mode)) {
        auto entry = hashable_entry(path, relative_name, static_cast<std::uint64_t>(status.st_size), files.size());
        if (!entry) return std::unexpected(std::move(entry.error()));
        files.push_back(std::move(*entry));
        return {};
    }
    // Devices, sockets, pipes and the like are passed over without an error.
    if (!S_ISDIR(status.st_mode)) return {};

    auto entries = list_folder(path);
    if (!entries) return std::unexpected(cannot_read(path_to_string(path), entries.error()));
    for (const FolderEntry& entry : *entries) {
        // Skipping links inside folders also keeps the walk from looping through a link to an
        // enclosing folder.
        if (entry.is_link) continue;
        // Offered names always use "/" between parts, whatever the parts contain.
        const std::string child_name = fmt::format("{}/{}", relative_name, offered_name_part(entry.name));
        if (auto walked = collect_send_files(path / entry.name, child_name, files); !walked) return walked;
    }
    return {};
}

std::expected<std::vector<ManifestEntry>, TransferError> build_send_manifest(
    std::span<const std::filesystem::path> paths, const std::atomic<bool>& cancel, const ManifestProgress& on_progress,
    const MonotonicClock& now) {
    std::vector<SendFileEntry> files;
    for (const auto& path : paths) {
        const auto name = final_component(path);
        // A path for which final_component yields no name has nothing to offer the file under, so
        // the whole send is refused.
        if (!name) return std::unexpected(TransferError::File{fmt::format("{} cannot be sent", path_to_string(path))});
        if (auto walked = collect_send_files(path, offered_name_part(name->native()), files); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    // Folders that hold no regular files, or picks that are neither files nor folders, leave
    // nothing to send.
    if (files.empty()) return std::unexpected(TransferError::File{std::string(no_files_to_send_text)});

    std::uint64_t expected_total = 0;
    for (const auto& file : files) expected_total += file.size;
    std::vector<std::uint8_t> buffer(hash_read_size);
    std::vector<ManifestEntry> manifest;
    manifest.reserve(files.size());
    std::uint64_t hashed = 0;
    RateMeter meter;
    // Started at zero so the first measurement covers the time since hashing began.
    meter.start(0, now());

    const std::function<void(std::uint64_t)> on_bytes = [&](std::uint64_t count) {
        hashed += count;
        // If files grew since the walk, the total grows with the hashed count, so progress never
        // passes 100 %.
        const std::uint64_t total = std::max(expected_total, hashed);
        // Reports are throttled by the meter, except when hashed reaches the total, which always
        // reports.
        if (meter.update(hashed, total, now())) on_progress(hashed, total);
    };
    for (const auto& file : files) {
        auto entry = hash_file(file, buffer, cancel, on_bytes);
        if (!entry) return std::unexpected(std::move(entry.error()));
        manifest.push_back(std::move(*entry));
    }
    return manifest;
}

// Sums the sizes recorded while hashing, which are the sizes the digests cover.
std::uint64_t total_manifest_bytes(std::span<const ManifestEntry> manifest) {
    std::uint64_t total = 0;
    for (const auto& entry : manifest) total += entry.size;
    return total;
}

}  // namespace brivel::transfer
