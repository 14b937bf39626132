/*
 * Seals and opens byte blobs with XChaCha20-Poly1305 under a key held in memory, read from a given
 * file, or read from the user key file under the config folder. load_key chooses among these and
 * creates a key file only when sealing. A blob is one format byte, a random nonce, then the
 * ciphertext with its tag, and the format byte is bound in as associated data. The free protect
 * and unprotect functions use a default-constructed protector, which falls through to
 * user_key_file_path.
 */
#include "brivel/platform/data_protector.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "brivel/platform/sodium.hpp"
#include "linux/environment.hpp"
#include "protection_key.hpp"
#include "protection_key_file.hpp"

namespace brivel::platform {
namespace {

constexpr std::uint8_t blob_format = 1;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t header_size = 1 + nonce_size;
// The size of a blob sealing an empty value: with libsodium's 24-byte nonce and 16-byte tag, 1 +
// 24 + 16 = 41 bytes.
constexpr std::size_t smallest_blob = header_size + tag_size;

// Lets the key's bytes be passed straight to libsodium as a cipher key of the right length.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == protection_key_size);

constexpr std::string_view key_folder_name = "brivel-ruzuror";
constexpr std::string_view key_file_name = "user-protection.key";

constexpr std::string_view no_key_folder =
    "no folder for the key file (neither XDG_CONFIG_HOME nor HOME is an absolute path)";
constexpr std::string_view wrong_key_or_changed = "the data was protected by another user's key or has been changed";

// Wraps a reason in the class's protect-failure wording as a secret-store error; unprotect_failed
// below does the same for opening.
WindowsPlatformError protect_failed(std::string_view reason) {
    return WindowsPlatformError::secret_store(fmt::format(DataProtector::protect_failed_format, reason));
}

WindowsPlatformError unprotect_failed(std::string_view reason) {
    return WindowsPlatformError::secret_store(fmt::format(DataProtector::unprotect_failed_format, reason));
}

}  // namespace

DataProtector::DataProtector() = default;

DataProtector::DataProtector(std::filesystem::path key_file)
    : source_(KeySource::File), key_file_(std::move(key_file)) {}

// The key is copied into a shared ProtectionKey, so this protector never reads or writes a key
// file.
DataProtector DataProtector::with_key(std::span<const std::uint8_t, protection_key_size> key) {
    auto held = std::make_shared<ProtectionKey>();
    std::copy(key.begin(), key.end(), held->bytes().begin());
    DataProtector protector;
    protector.source_ = KeySource::Memory;
    protector.key_ = std::move(held);
    return protector;
}

std::expected<SharedKey, std::string> DataProtector::load_key(bool create) const {
    // A memory key is returned as is, with no file access and no path lookup.
    if (source_ == KeySource::Memory) return key_;
    // An explicit file wins; otherwise the user path is looked up, and that lookup may find no
    // folder.
    auto path = source_ == KeySource::File ? std::optional(key_file_) : user_key_file_path();
    if (!path) return std::unexpected(std::string(no_key_folder));
    // Only sealing creates a key: a blob cannot have been made under a key that does not exist yet.
    return create ? load_or_create_key_file(*path) : load_key_file(*path);
}

std::expected<std::vector<std::uint8_t>, WindowsPlatformError> DataProtector::protect(
    std::span<const std::uint8_t> value) const {
    auto sealing_key = load_key(true);
    if (!sealing_key) return std::unexpected(protect_failed(sealing_key.error()));
    ensure_sodium();
    // Sized for the header, the ciphertext (as long as the value) and the tag.
    std::vector<std::uint8_t> blob(header_size + value.size() + tag_size);
    blob[0] = blob_format;
    std::uint8_t* nonce = blob.data() + 1;
    // Each call draws a fresh random nonce and stores it in the blob; XChaCha's long nonce makes
    // random choice sound.
    randombytes_buf(nonce, nonce_size);
    unsigned long long sealed_size = 0;
    // The format byte is authenticated with the data, so it cannot be changed either.
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + header_size, &sealed_size, value.data(), value.size(),
                                               blob.data(), 1, nullptr, nonce, (*sealing_key)->bytes().data());
    // Trims to the length libsodium reports, which is the value size plus the tag.
    blob.resize(header_size + static_cast<std::size_t>(sealed_size));
    return blob;
}

std::expected<std::vector<std::uint8_t>, WindowsPlatformError> DataProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
    // Size and format are checked before the key is loaded, so malformed input never touches the
    // key file; opening never creates a key.
    if (blob.size() < smallest_blob) {
        return std::unexpected(unprotect_failed(fmt::format(
            "the data is not a protected blob ({} bytes, at least {} expected)", blob.size(), smallest_blob)));
    }
    if (blob[0] != blob_format) {
        return std::unexpected(
            unprotect_failed(fmt::format("the data is not a protected blob (unknown format {})", blob[0])));
    }
    auto opening_key = load_key(false);
    if (!opening_key) return std::unexpected(unprotect_failed(opening_key.error()));
    ensure_sodium();
    // The plaintext is the blob less header and tag: a 50-byte blob yields at most 50 - 41 = 9
    // bytes.
    std::vector<std::uint8_t> value(blob.size() - smallest_blob);
    unsigned long long value_size = 0;
    const std::uint8_t* nonce = blob.data() + 1;
    // A nonzero result means the tag did not verify: another key, or a change to any byte, the
    // format byte included.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(value.data(), &value_size, nullptr, blob.data() + header_size,
                                                   blob.size() - header_size, blob.data(), 1, nonce,
                                                   (*opening_key)->bytes().data()) != 0) {
        return std::unexpected(unprotect_failed(wrong_key_or_changed));
    }
    value.resize(static_cast<std::size_t>(value_size));
    return value;
}

// With XDG_CONFIG_HOME unset and HOME=/home/u this gives
// /home/u/.config/brivel-ruzuror/user-protection.key.
std::optional<std::filesystem::path> user_key_file_path() {
    auto config = linux_env::xdg_home("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    return *config / key_folder_name / key_file_name;
}

std::expected<std::vector<std::uint8_t>, WindowsPlatformError> protect(std::span<const std::uint8_t> value) {
    return DataProtector().protect(value);
}

std::expected<std::vector<std::uint8_t>, WindowsPlatformError> unprotect(std::span<const std::uint8_t> blob) {
    return DataProtector().unprotect(blob);
}

}  // namespace brivel::platform
