#include "brivel/app/state/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::app {
namespace {

// Creates or truncates the file, writes all bytes and flushes them to disk; the system's error otherwise.
// Without the flush a rename can reach the disk before the data does, and after a power loss the state file
// comes back empty.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code error;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = {errno, std::system_category()};
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!error && ::fsync(fd) != 0) error = {errno, std::system_category()};
    if (::close(fd) != 0 && !error) error = {errno, std::system_category()};
    return error;
}

// Flushes the folder's entries, so that the rename itself survives a power loss. A failure is ignored: the
// new file is in place, only its durability waits for the system's own write-back.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string cannot_save_error(std::error_code error, const std::filesystem::path& path) {
    return fmt::format(cannot_save_format, path.string(), platform::io_error_text(error));
}

std::filesystem::path state_file_temp_path(const std::filesystem::path& path) {
    auto temp = path;
    temp.replace_extension("tmp");
    return temp;
}

std::expected<std::string, std::string> pretty_json(const nlohmann::ordered_json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& error) {
        std::string text = error.what();
        if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos) {
            text.erase(0, end + 2);
        }
        return std::unexpected(std::move(text));
    }
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                  const nlohmann::ordered_json& value) {
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(cannot_save_error(error, path));
    }
    auto bytes = pretty_json(value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto temp = state_file_temp_path(path);
    if (auto write_error = write_whole_file(temp, *bytes)) return std::unexpected(cannot_save_error(write_error, path));
    std::filesystem::rename(temp, path, error);
    if (error) return std::unexpected(cannot_save_error(error, path));
    sync_folder(path.parent_path());
    return {};
}

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace brivel::app
