/*
 * Keeps each secret as one file in a folder. The file's name comes from a hash of the secret's
 * key, and the file holds the value as the data protector sealed it. open_secret_store creates the
 * folder and pairs it with a protector. load_secret and save_secret both find a key's file through
 * secret_file_path; load_secret unprotects after reading, and save_secret protects before writing.
 * Failures of files and folders become secret-store errors naming the path and the I/O error's
 * text, while protector failures pass through unchanged.
 */
#include "brivel/platform/secret_store.hpp"

#include <array>

#include <fmt/format.h>

#include "brivel/platform/file_io.hpp"
#include "brivel/platform/io_error.hpp"
#include "brivel/platform/sodium.hpp"

namespace brivel::platform {
namespace {

// Only the first 16 of SHA-256's 32 digest bytes name the file.
constexpr std::size_t file_name_digest_bytes = 16;
constexpr std::string_view secret_file_extension = ".bin";

// The format receives the path first and the error text second.
WindowsPlatformError store_error(fmt::format_string<std::string, std::string> format, const std::filesystem::path& path,
                                 std::error_code error) {
    return WindowsPlatformError::secret_store(fmt::format(format, path.string(), io_error_text(error)));
}

}  // namespace

std::expected<SecretFileStore, WindowsPlatformError> open_secret_store(std::filesystem::path dir,
                                                                       DataProtector protector) {
    std::error_code error;
    // The folder and any missing parents are created, and a folder that already exists is not an
    // error, so opening works again on a later run.
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(store_error(create_dir_failed_format, dir, error));
    return SecretFileStore{std::move(dir), std::move(protector)};
}

std::filesystem::path secret_file_path(const std::filesystem::path& dir, std::string_view key) {
    const auto digest = sha256(key);
    std::string name;
    name.reserve(file_name_digest_bytes * 2 + secret_file_extension.size());
    // The name is always 32 lowercase hex digits plus ".bin", 36 characters, so any key text, even
    // one holding separators, gives a plain file name inside the folder.
    for (std::size_t i = 0; i < file_name_digest_bytes; ++i) name += fmt::format("{:02x}", digest[i]);
    name += secret_file_extension;
    return dir / name;
}

std::expected<std::optional<SecretValue>, WindowsPlatformError> load_secret(const SecretFileStore& store,
                                                                            std::string_view key) {
    const auto path = secret_file_path(store.dir, key);
    auto blob = read_file_if_exists(path);
    if (!blob) return std::unexpected(store_error(reading_failed_format, path, blob.error()));
    // An absent file means there is no secret, not an error.
    if (!*blob) return std::nullopt;
    auto value = store.protector.unprotect(**blob);
    // The protector's error is returned as it is, without the path.
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<SecretValue>(std::move(*value));
}

std::expected<std::optional<SecretValue>, WindowsPlatformError> load_secret(const std::filesystem::path& dir,
                                                                            std::string_view key) {
    return load_secret(SecretFileStore{dir, DataProtector()}, key);
}

std::expected<void, WindowsPlatformError> save_secret(const SecretFileStore& store, std::string_view key,
                                                      std::span<const std::uint8_t> value) {
    // The value is sealed before the path is even computed, so a protector failure writes nothing.
    auto blob = store.protector.protect(value);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const auto path = secret_file_path(store.dir, key);
    if (auto written = replace_file(path, *blob); !written) {
        return std::unexpected(store_error(writing_failed_format, path, written.error()));
    }
    return {};
}

std::expected<void, WindowsPlatformError> save_secret(const SecretFileStore& store, std::string_view key,
                                                      std::string_view value) {
    // The text's bytes are stored as they are, without a terminator.
    return save_secret(store, key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

}  // namespace brivel::platform
