/*
 * Reads one file of a send manifest from a given offset, in pieces of exact length, for the chunk
 * loop. open seeks to the resume offset, marks the file for sequential access and asks the system
 * to prefetch the first stretch. Each read_exact that fills its buffer advances position_ and may
 * ask for the next stretch. A short read or a read error is reported as the file having changed,
 * because the manifest has already fixed its size.
 */
#include "brivel/app/send/send_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"

namespace brivel::app {

using transfer::TransferError;

TransferError send_cannot_read_error(std::string_view name, std::string_view error) {
    return TransferError::File{fmt::format("cannot read {}: {}", name, error)};
}

TransferError send_file_changed_error(std::string_view name, std::string_view error) {
    return TransferError::File{fmt::format("{} changed while being sent: {}", name, error)};
}

std::expected<SendFileReader, TransferError> SendFileReader::open(const transfer::ManifestEntry& entry,
                                                                  std::uint64_t offset) {
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(send_cannot_read_error(entry.name, platform::io_error_text(errno)));
    // Built before the seek so that a failing seek still closes the descriptor through the
    // destructor.
    SendFileReader reader(fd, entry.name);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(send_cannot_read_error(entry.name, platform::io_error_text(errno)));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    reader.position_ = offset;
    reader.ask_ahead();
    return reader;
}

SendFileReader::SendFileReader(SendFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(other.name_), position_(other.position_), asked_(other.asked_) {}

void SendFileReader::ask_ahead() {
    // The system starts reading the next stretch from the disk now, while the stretch before it is sent.
    if (asked_ > position_ + read_ahead_bytes / 2) return;
    const std::uint64_t from = std::max(asked_, position_);
    ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(position_ + read_ahead_bytes - from),
                    POSIX_FADV_WILLNEED);
    asked_ = position_ + read_ahead_bytes;
}

SendFileReader::~SendFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, TransferError> SendFileReader::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(send_file_changed_error(name_, platform::io_error_text(errno)));
        }
        // The end of the file came before the buffer was full, so the file is now shorter than its
        // manifest size.
        if (got == 0) return std::unexpected(send_file_changed_error(name_, file_ended_early_text));
        buffer = buffer.subspan(static_cast<std::size_t>(got));
        position_ += static_cast<std::uint64_t>(got);
    }
    ask_ahead();
    return {};
}

}  // namespace brivel::app
