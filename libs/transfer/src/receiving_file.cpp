#include "brivel/transfer/receiving_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"

namespace brivel::transfer {
namespace {

constexpr std::size_t prefix_read_size = 256 * 1024;
// Written data is handed to the disk in pieces of this size while the file grows, so that the flush at the
// end only waits for the last piece.
constexpr std::uint64_t write_behind_size = 8 * 1024 * 1024;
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

ReceivingFile open_partial_and_hash_prefix(const IncomingFilePlan& plan) {
    const int fd = ::open(plan.partial_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ReceivingFile::failed(cannot_write_text(platform::io_error_text(errno)));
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
    if (static_cast<std::uint64_t>(status.st_size) > plan.offset &&
        ::ftruncate(fd, static_cast<off_t>(plan.offset)) != 0) {
        file.fail(errno);
    }
    file.size_ = plan.offset;
    file.written_back_ = plan.offset;
    return file;
}

}  // namespace brivel::transfer
