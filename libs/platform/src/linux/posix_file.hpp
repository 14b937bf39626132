// Small wrappers over POSIX file descriptors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace brivel::platform::posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    // Closes now and reports the result; the descriptor is gone either way.
    std::error_code close();

private:
    int fd_ = -1;
};

[[nodiscard]] std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd);
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

// A new file of mode 0600 next to `target`, named after it with a random suffix.
struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};
[[nodiscard]] std::expected<TempFile, std::error_code> create_temp_beside(const std::filesystem::path& target);

// Writes, flushes to disk and closes the temporary file; removes it on failure.
[[nodiscard]] std::expected<void, std::error_code> finish_temp(TempFile& temp, std::span<const std::uint8_t> bytes);

// Flushes a folder's entries to disk; failures are ignored (the data is written, only its durability is
// delayed).
void sync_folder(const std::filesystem::path& folder);

}  // namespace brivel::platform::posix
