// One incoming file while its chunks arrive: its partial file, open for appending, with a running SHA-256
// that has seen every byte now in the file; or, after the first write error, the text of that error.
//
// A receive owns its partial file from opening it until it has saved it or given up: it holds an exclusive
// lock on the file all that time, and another receive of the same file waits for it. That happens when a
// receive was cut off without noticing (its sender died, or lost the connection, and offered the file again
// before this PC's side timed out): the older receive may still append chunks that were on their way, and save
// the file under its final name, and neither may meet the newer one's writes or move a file it did not verify.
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

    // Another descriptor of the open file (-1 when it has failed), closed by its caller: the pipeline flushes
    // the data written so far through it on a thread of its own while the chunks go on being written.
    int duplicate_descriptor() const;
    // Turns the file into the failed state with "cannot write: {}" and the system's text for `error_number`
    // (also for a flush that failed through another descriptor). Closes the file.
    void fail(int error_number);

    bool is_failed() const { return failure_.has_value(); }
    // The remembered text of the first write error, in the failed state.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    friend std::optional<ReceivingFile> try_open_partial_and_hash_prefix(const IncomingFilePlan& plan);
    friend std::expected<ReceivingFile, std::string> verify_received_file(ReceivingFile file,
                                                                          const IncomingFilePlan& plan);

    // Flushes the data to disk; 0, or the error number.
    int sync_to_disk();
    // Closes the file; the digest of everything it holds.
    Sha256Digest close_and_digest();
    // The digest of everything the file holds; the file stays open (and locked).
    Sha256Digest finish_digest();
    ReceivingFile(int fd, Sha256 hash);

    int fd_ = -1;
    Sha256 hash_;
    std::optional<std::string> failure_;
    std::uint64_t size_ = 0;          // the partial file's length
    std::uint64_t written_back_ = 0;  // the length already handed to the disk
};

// "cannot write: {}" with the system error, the text of a file that cannot be written.
std::string cannot_write_text(std::string_view error);

// Opens the plan's partial file for reading and appending (created when missing) and locks it, and reads its
// first `offset` bytes into a fresh digest; nothing when another receive holds the file. A file longer than its
// size is cut to `offset`, so that nothing but the kept part and the new chunks can reach the saved file; one
// that another receive made longer since the planning is left alone. The failed state when the file cannot be
// opened, locked or read, ends before `offset` bytes ("failed to fill whole buffer"), or grew since the planning
// (the system's text for a busy resource).
std::optional<ReceivingFile> try_open_partial_and_hash_prefix(const IncomingFilePlan& plan);

// The same, waiting (blocking) while another receive holds the file, at most two minutes (then the failed
// state with `held_file_text`).
ReceivingFile open_partial_and_hash_prefix(const IncomingFilePlan& plan);

// Whether another receive holds the partial file now (a missing file is held by nobody).
bool is_partial_file_held(const std::filesystem::path& partial_path);

// "cannot write: {}" with the system's text for a resource that is busy for now: the partial file stayed held by
// another receive.
std::string held_file_text();

}  // namespace brivel::transfer
