// The send manifest: every file of the chosen paths, in walk order, with the relative name under which the
// other PC stores it, the number of bytes hashed and their SHA-256 digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/transfer/rate_meter.hpp"
#include "brivel/transfer/sha256.hpp"
#include "brivel/transfer/transfer_error.hpp"

namespace brivel::transfer {

inline constexpr std::string_view no_files_to_send_text = "there are no files to send";

// One file found by the walk.
struct SendFileEntry {
    std::filesystem::path path;  // the chosen path extended by the folders walked through
    std::string name;            // "/"-separated, beginning with the chosen item's own name; a "\" on disk is "_"
    std::uint64_t size = 0;      // as the walk saw it
};

// One file of the manifest; its index is the file index of the exchange.
struct ManifestEntry {
    std::filesystem::path path;
    std::string name;        // the name offered to the other PC
    std::uint64_t size = 0;  // bytes actually hashed
    Sha256Digest sha256{};
    bool operator==(const ManifestEntry&) const = default;
};

// Walks one item under `relative_name`, appending its files to `files` (shared by all chosen paths of one
// send). Links are followed for the item itself; links inside folders are skipped, and so are files that are
// neither regular files nor folders (pipes, sockets, devices). Folder entries are taken in the byte order of
// their names. Fails with `File` on an unreadable item or folder, a file over 32 GiB, or a 10,001st file.
[[nodiscard]] std::expected<void, TransferError> collect_send_files(const std::filesystem::path& path,
                                                                    std::string_view relative_name,
                                                                    std::vector<SendFileEntry>& files);

// Told the hashing progress whenever the rate meter lets it be written: bytes hashed so far, and the larger
// of the walk's total and that count.
using ManifestProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
using MonotonicClock = std::function<RateMeter::Clock::time_point()>;

// Walks the chosen paths in order and hashes every file in 256 KiB reads. `Cancelled` when `cancel` is seen
// set before a read. Blocking; runs on the blocking pool.
[[nodiscard]] std::expected<std::vector<ManifestEntry>, TransferError> build_send_manifest(
    std::span<const std::filesystem::path> paths, const std::atomic<bool>& cancel, const ManifestProgress& on_progress,
    const MonotonicClock& now = RateMeter::Clock::now);

std::uint64_t total_manifest_bytes(std::span<const ManifestEntry> manifest);

}  // namespace brivel::transfer
