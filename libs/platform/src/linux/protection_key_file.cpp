/*
 * Loads the user's protection key from a file, or on first use makes one. The folder is created
 * with mode 0700 and random key bytes are written to a temporary sibling. That file is then
 * published with link, which never overwrites, so when two processes race, the loser reads the
 * winner's key. Every error comes back as text naming the path.
 */
#include "protection_key_file.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/platform/sodium.hpp"
#include "linux/posix_file.hpp"

namespace brivel::platform {

namespace {

constexpr mode_t key_folder_mode = 0700;

std::string key_file_error(const std::filesystem::path& path, std::error_code error) {
    return fmt::format("key file {}: {}", path.string(), io_error_text(error));
}

// Lets read_key tell a missing file apart from every other failure.
enum class Missing { Error, NotFound };

// Reads the key; when the file does not exist and `missing` is given, also sets it to NotFound.
[[nodiscard]] std::expected<SharedKey, std::string> read_key(const std::filesystem::path& path, Missing* missing) {
    auto fd = posix::open_for_reading(path);
    if (!fd) {
        if (missing != nullptr && fd.error() == std::errc::no_such_file_or_directory) *missing = Missing::NotFound;
        return std::unexpected(key_file_error(path, fd.error()));
    }
    auto bytes = posix::read_all(fd->get());
    if (!bytes) return std::unexpected(key_file_error(path, bytes.error()));
    const std::size_t size = bytes->size();
    auto key = std::make_shared<ProtectionKey>();
    // Bytes are copied only when the size is exact, and the read buffer is zeroed in every case
    // before returning.
    if (size == protection_key_size) std::copy(bytes->begin(), bytes->end(), key->bytes().begin());
    sodium_memzero(bytes->data(), bytes->size());
    if (size != protection_key_size) {
        return std::unexpected(
            fmt::format("key file {}: holds {} bytes instead of {}", path.string(), size, protection_key_size));
    }
    return key;
}

[[nodiscard]] std::expected<void, std::string> make_key_folder(const std::filesystem::path& folder) {
    std::error_code error;
    // Parent folders get default permissions; only the key folder itself is made 0700.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    // An existing folder is accepted as it is, and its mode is neither checked nor changed.
    if (!error && ::mkdir(folder.c_str(), key_folder_mode) != 0 && errno != EEXIST) error = last_os_error();
    if (error) return std::unexpected(fmt::format("key folder {}: {}", folder.string(), io_error_text(error)));
    return {};
}

}  // namespace

std::expected<SharedKey, std::string> load_key_file(const std::filesystem::path& path) {
    return read_key(path, nullptr);
}

std::expected<SharedKey, std::string> load_or_create_key_file(const std::filesystem::path& path) {
    Missing missing = Missing::Error;
    auto existing = read_key(path, &missing);
    // A key, or any error other than a missing file (a file of the wrong size, for example), is
    // returned without writing anything.
    if (existing || missing != Missing::NotFound) return existing;

    if (auto folder = make_key_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
    ensure_sodium();
    auto key = std::make_shared<ProtectionKey>();
    randombytes_buf(key->bytes().data(), key->bytes().size());

    auto temp = posix::create_temp_beside(path);
    if (!temp) return std::unexpected(key_file_error(path, temp.error()));
    if (auto finished = posix::finish_temp(*temp, key->bytes()); !finished) {
        return std::unexpected(key_file_error(path, finished.error()));
    }
    // Unlike rename, link fails with EEXIST when the key file already exists, so the first
    // published key always stays.
    const int linked = ::link(temp->path.c_str(), path.c_str());
    const auto link_error = linked == 0 ? std::error_code{} : last_os_error();
    ::unlink(temp->path.c_str());
    if (linked == 0) {
        posix::sync_folder(path.parent_path());
        return SharedKey(std::move(key));
    }
    // Another process published its key first: that one is the user's key.
    if (link_error == std::errc::file_exists) return read_key(path, nullptr);
    return std::unexpected(key_file_error(path, link_error));
}

}  // namespace brivel::platform
