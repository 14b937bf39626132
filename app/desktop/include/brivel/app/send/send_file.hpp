// Reading one manifest file for sending: opened at the position the other PC asked for, then read in exact
// pieces. Only the hashed size is ever read; a file that became shorter is reported as changed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "brivel/transfer/send_manifest.hpp"
#include "brivel/transfer/transfer_error.hpp"

namespace brivel::app {

// The system's text for a file that ended before the bytes asked for.
inline constexpr std::string_view file_ended_early_text = "failed to fill whole buffer";

// `File` "cannot read {name}: {error}": the entry's relative name and the system's error text.
transfer::TransferError send_cannot_read_error(std::string_view name, std::string_view error);

// `File` "{name} changed while being sent: {error}".
transfer::TransferError send_file_changed_error(std::string_view name, std::string_view error);

class SendFileReader {
public:
    // Opens the entry's file for reading, positioned at `offset` from its start. `send_cannot_read_error`
    // when it cannot be opened or positioned.
    [[nodiscard]] static std::expected<SendFileReader, transfer::TransferError> open(
        const transfer::ManifestEntry& entry, std::uint64_t offset);

    SendFileReader(SendFileReader&& other) noexcept;
    SendFileReader& operator=(SendFileReader&&) = delete;
    SendFileReader(const SendFileReader&) = delete;
    SendFileReader& operator=(const SendFileReader&) = delete;
    ~SendFileReader();

    // Fills `buffer` from the current position (interrupted reads are repeated). `send_file_changed_error`
    // when the file ends early or a read fails.
    [[nodiscard]] std::expected<void, transfer::TransferError> read_exact(std::span<std::uint8_t> buffer);

private:
    // How far beyond the position the system is asked to have the file read from the disk.
    static constexpr std::uint64_t read_ahead_bytes = 16 * 1024 * 1024;

    SendFileReader(int fd, std::string_view name) : fd_(fd), name_(name) {}
    void ask_ahead();

    int fd_ = -1;
    std::string_view name_;  // the entry's relative name; the entry outlives the reader
    std::uint64_t position_ = 0;
    std::uint64_t asked_ = 0;  // the end of what the system was last asked to read ahead
};

}  // namespace brivel::app
