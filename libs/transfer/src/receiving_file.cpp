#include "brivel/transfer/receiving_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/folder_walk.hpp"

namespace brivel::transfer {
namespace {

constexpr std::size_t prefix_read_size = 256 * 1024;
// Written data is handed to the disk in pieces of this size while the file grows, so that the flush at the
// end only waits for the last piece.
constexpr std::uint64_t write_behind_size = 8 * 1024 * 1024;
// How long `open_partial_and_hash_prefix` waits for another receive to let go of the same partial file: longer
// than a receive waits for its next chunk before it gives up.
constexpr auto held_file_wait = std::chrono::seconds(120);
constexpr auto held_file_poll = std::chrono::milliseconds(20);
// The system's texts for a read that ends early and a write that writes nothing.
constexpr std::string_view fill_buffer_failed_text = "failed to fill whole buffer";
constexpr std::string_view write_buffer_failed_text = "failed to write whole buffer";

}  // namespace

std::string cannot_write_text(std::string_view error) {
    return fmt::format("cannot write: {}", error);
}

ReceivingFile::ReceivingFile(int fd, Sha256 hash) : fd_(fd), hash_(std::move(hash)) {}

ReceivingFile::ReceivingFile(ReceivingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      hash_(std::move(other.hash_)),
      failure_(std::move(other.failure_)),
      size_(other.size_),
      written_back_(other.written_back_) {}

ReceivingFile& ReceivingFile::operator=(ReceivingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        hash_ = std::move(other.hash_);
        failure_ = std::move(other.failure_);
        size_ = other.size_;
        written_back_ = other.written_back_;
    }
    return *this;
}

ReceivingFile::~ReceivingFile() {
    if (fd_ >= 0) ::close(fd_);
}

ReceivingFile ReceivingFile::failed(std::string text) {
    ReceivingFile file(-1, Sha256());
    file.failure_ = std::move(text);
    return file;
}

void ReceivingFile::fail(int error_number) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    failure_ = cannot_write_text(platform::io_error_text(error_number));
}

int ReceivingFile::duplicate_descriptor() const {
    return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
}

void ReceivingFile::write_chunk(std::span<const std::uint8_t> data) {
    write_data(data);
    if (!failure_) hash_data(data);
}

void ReceivingFile::write_data(std::span<const std::uint8_t> data) {
    if (failure_) return;
    std::span<const std::uint8_t> rest = data;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(errno);
        if (written == 0) {
            ::close(std::exchange(fd_, -1));
            failure_ = cannot_write_text(write_buffer_failed_text);
            return;
        }
        rest = rest.subspan(static_cast<std::size_t>(written));
    }
    size_ += data.size();
    if (size_ - written_back_ >= write_behind_size) {
        // Only starts the writing; errors surface at the flush.
        ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
        written_back_ = size_;
    }
}

int ReceivingFile::sync_to_disk() {
    return ::fsync(fd_) == 0 ? 0 : errno;
}

Sha256Digest ReceivingFile::close_and_digest() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return hash_.finish();
}

Sha256Digest ReceivingFile::finish_digest() {
    return hash_.finish();
}

namespace {

bool is_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The partial file, open for reading and appending (created when missing), with an exclusive lock on it; -1
// when another receive holds it; or the failure. Neither the partial folder nor the file is taken through a
// symbolic link. Once the lock is taken the name must still be the locked file's: the holder may have moved it
// onto its final name or deleted it just before letting go.
std::expected<int, std::string> open_locked_partial(const std::filesystem::path& path) {
    auto folder = open_partial_folder(path.parent_path());
    if (!folder) return std::unexpected(cannot_write_text(folder.error().display()));
    const std::string name = path.filename().native();
    for (;;) {
        const int fd =
            ::openat(folder->get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ELOOP) return std::unexpected(cannot_write_text(FolderWalkError{ELOOP, name}.display()));
        if (fd < 0) return std::unexpected(cannot_write_text(platform::io_error_text(errno)));
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR) locked = ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return -1;
            return std::unexpected(cannot_write_text(platform::io_error_text(error)));
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::fstatat(folder->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_same_file(opened, named)) {
            return fd;
        }
        ::close(fd);
    }
}

}  // namespace

std::optional<ReceivingFile> try_open_partial_and_hash_prefix(const IncomingFilePlan& plan) {
    auto opened = open_locked_partial(plan.partial_path);
    if (!opened) return ReceivingFile::failed(std::move(opened.error()));
    if (*opened < 0) return std::nullopt;
    const int fd = *opened;
    ReceivingFile file(fd, Sha256());

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, prefix_read_size)));
    std::uint64_t remaining = plan.offset;
    while (remaining > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        const ssize_t got = ::read(fd, buffer.data(), wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.fail(errno);
            return file;
        }
        if (got == 0) {
            file.close_and_digest();
            return ReceivingFile::failed(cannot_write_text(fill_buffer_failed_text));
        }
        file.hash_.update(std::span(buffer).first(static_cast<std::size_t>(got)));
        remaining -= static_cast<std::uint64_t>(got);
    }

    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.fail(errno);
        return file;
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (length > plan.size) {
        // Longer than the file can be (an old partial file that could not be removed): only the kept part and
        // the new chunks may reach the saved file.
        if (::ftruncate(fd, static_cast<off_t>(plan.offset)) != 0) file.fail(errno);
    } else if (length > plan.offset) {
        // Another receive of the same file wrote more since the offer was planned, and may save it yet: it is
        // left as it is, and this receive does not save it.
        file.fail(EBUSY);
    }
    file.size_ = plan.offset;
    file.written_back_ = plan.offset;
    return file;
}

ReceivingFile open_partial_and_hash_prefix(const IncomingFilePlan& plan) {
    const auto deadline = std::chrono::steady_clock::now() + held_file_wait;
    for (;;) {
        if (auto file = try_open_partial_and_hash_prefix(plan)) return std::move(*file);
        if (std::chrono::steady_clock::now() >= deadline) return ReceivingFile::failed(held_file_text());
        std::this_thread::sleep_for(held_file_poll);
    }
}

bool is_partial_file_held(const std::filesystem::path& partial_path) {
    auto folder = open_partial_folder(partial_path.parent_path());
    if (!folder) return false;
    const int fd = ::openat(folder->get(), partial_path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int locked = ::flock(fd, LOCK_SH | LOCK_NB);
    while (locked != 0 && errno == EINTR) locked = ::flock(fd, LOCK_SH | LOCK_NB);
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::string held_file_text() {
    return cannot_write_text(platform::io_error_text(EWOULDBLOCK));
}

}  // namespace brivel::transfer
