// One incoming file while its chunks arrive: its partial file, open for appending, with a running SHA-256
// that has seen every byte now in the file; or, after the first write error, the text of that error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/sha256.hpp"

namespace brivel::transfer {

class ReceivingFile {
public:
    ReceivingFile(ReceivingFile&& other) noexcept;
    ReceivingFile& operator=(ReceivingFile&& other) noexcept;
    ReceivingFile(const ReceivingFile&) = delete;
    ReceivingFile& operator=(const ReceivingFile&) = delete;
    ~ReceivingFile();

    // A file that failed with `text` ("cannot write: ...").
    static ReceivingFile failed(std::string text);

    // Writes all of `data` at the end of the partial file, then feeds it to the digest. A write error closes
    // the file and turns it into the failed state with "cannot write: {}"; a failed file drops what it is given.
    void write_chunk(std::span<const std::uint8_t> data);

    // The two halves of `write_chunk`, for a pipeline that writes and hashes the same chunks on two threads:
    // each touches only its own part of the file, and each must see the chunks in their order. The digest of a
    // file that has failed is never used, so hashing may run past a failed write.
    void write_data(std::span<const std::uint8_t> data);
    void hash_data(std::span<const std::uint8_t> data) { hash_.update(data); }

    bool is_failed() const { return failure_.has_value(); }
    // The remembered text of the first write error, in the failed state.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    friend ReceivingFile open_partial_and_hash_prefix(const IncomingFilePlan& plan);
    friend std::expected<void, std::string> verify_received_file(ReceivingFile file, const IncomingFilePlan& plan);

    // Flushes the data to disk; 0, or the error number.
    int sync_to_disk();
    // Closes the file; the digest of everything it holds.
    Sha256Digest close_and_digest();
    ReceivingFile(int fd, Sha256 hash);
    void fail(int error_number);

    int fd_ = -1;
    Sha256 hash_;
    std::optional<std::string> failure_;
    std::uint64_t size_ = 0;          // the partial file's length
    std::uint64_t written_back_ = 0;  // the length already handed to the disk
};

// "cannot write: {}" with the system error, the text of a file that cannot be written.
std::string cannot_write_text(std::string_view error);

// Opens the plan's partial file for reading and appending (created when missing), and reads its first `offset`
// bytes into a fresh digest. Bytes beyond `offset` are cut off, so that nothing but the kept part and the new
// chunks can reach the saved file. The failed state when the file cannot be opened or read, or ends before
// `offset` bytes ("failed to fill whole buffer").
ReceivingFile open_partial_and_hash_prefix(const IncomingFilePlan& plan);

}  // namespace brivel::transfer
