// The secret store: a folder with one small file per secret, each holding the protected blob of the value.
// A file's name is derived from its key by hashing, so the keys are stored nowhere. A missing file means the
// secret is absent; erasing a secret means saving the empty value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brivel/platform/data_protector.hpp"
#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {

struct SecretFileStore {
    std::filesystem::path dir;  // the "secrets" folder of the data directory
    DataProtector protector;    // the current user's unless a test or tool supplies another key
};

using SecretValue = std::vector<std::uint8_t>;

inline constexpr std::string_view create_dir_failed_format = "create_dir_all({}) failed: {}";
inline constexpr std::string_view reading_failed_format = "reading {} failed: {}";
inline constexpr std::string_view writing_failed_format = "writing {} failed: {}";

// Creates `dir` with its missing parents and returns the store on it.
// Fails with `SecretStore` "create_dir_all(<dir>) failed: <I/O error>".
[[nodiscard]] std::expected<SecretFileStore, WindowsPlatformError> open_secret_store(std::filesystem::path dir,
                                                                                     DataProtector protector = {});

// `dir` joined with the lower-case hex of the first 16 bytes of SHA-256(key) and ".bin".
std::filesystem::path secret_file_path(const std::filesystem::path& dir, std::string_view key);

// The value, nullopt when the file (or the folder) does not exist, or an error:
// "reading <path> failed: <I/O error>" or "unprotect failed: ...".
[[nodiscard]] std::expected<std::optional<SecretValue>, WindowsPlatformError> load_secret(const SecretFileStore& store,
                                                                                          std::string_view key);
// The same through the current user's protector.
[[nodiscard]] std::expected<std::optional<SecretValue>, WindowsPlatformError> load_secret(
    const std::filesystem::path& dir, std::string_view key);

// Protects the value and replaces the key's file through a temporary file, so a reader sees the old or the
// new blob whole. Fails with "protect failed: ..." (the file is not touched) or
// "writing <path> failed: <I/O error>"; a read-only secret file is never replaced.
[[nodiscard]] std::expected<void, WindowsPlatformError> save_secret(const SecretFileStore& store, std::string_view key,
                                                                    std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<void, WindowsPlatformError> save_secret(const SecretFileStore& store, std::string_view key,
                                                                    std::string_view value);

}  // namespace brivel::platform
