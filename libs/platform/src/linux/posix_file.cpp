/*
 * Owns POSIX descriptors through UniqueFd and wraps read, write and temporary-file calls. The read
 * and write loops retry on EINTR. create_temp_beside followed by finish_temp leaves a complete,
 * fsynced file that the caller then renames or links into place. On failure, finish_temp removes
 * that file.
 */
#include "linux/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "brivel/platform/io_error.hpp"

namespace brivel::platform::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Guards against self-move, which would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    close();
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::error_code UniqueFd::close() {
    // A negative descriptor means none is held, so closing twice is harmless.
    if (fd_ < 0) return {};
    // The descriptor is released even when close reports an error; retrying could close someone else's.
    int result = ::close(release());
    return result == 0 ? std::error_code{} : last_os_error();
}

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    return UniqueFd(fd);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd) {
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    // The size is only a reservation hint; reading still runs to end of file, so files that report
    // size 0 or grow are read in full.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t chunk[4096];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // A read of zero bytes is end of file.
        if (count == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // Short writes are continued from where the last write stopped.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

std::expected<TempFile, std::error_code> create_temp_beside(const std::filesystem::path& target) {
    // mkostemp replaces the XXXXXX in place, so after the call name holds the real path of the new
    // file.
    std::string name = target.string() + ".XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    return TempFile{UniqueFd(fd), std::filesystem::path(name)};
}

std::expected<void, std::error_code> finish_temp(TempFile& temp, std::span<const std::uint8_t> bytes) {
    std::error_code error;
    if (auto written = write_all(temp.fd.get(), bytes); !written) {
        error = written.error();
    } else if (::fsync(temp.fd.get()) != 0) {
        error = last_os_error();
    }
    // The descriptor is always closed; a close error is reported only when writing and syncing
    // succeeded.
    if (auto closed = temp.fd.close(); !error && closed) error = closed;
    if (error) {
        ::unlink(temp.path.c_str());
        return std::unexpected(error);
    }
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    // An empty folder comes from a path with no parent and means the current directory; a failed
    // open leaves -1, which is skipped.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace brivel::platform::posix
