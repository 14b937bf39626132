/*
 * Keeps a history file of signed transfer records, one JSON line per record, added only by
 * appending. A record is signed over its JSON with the signature field empty; the hex signature is
 * then stored and the record serialized again. The finished line is appended with a single write
 * to a file opened for append. Reading splits on line feeds and skips lines that do not parse, so
 * one damaged line does not lose the others. Write failures are logged and not returned to the
 * caller.
 */
#include "brivel/app/jobs/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>

#include "brivel/app/state/app_state.hpp"
#include "brivel/log/log.hpp"
#include "brivel/security/security_error.hpp"
#include "brivel/transfer/sha256.hpp"

namespace brivel::app {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // A view of the text's bytes, with no copy, valid only while the text lives.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The signed record as one line with its line feed.
[[nodiscard]] std::expected<std::string, security::SecurityError> signed_line(const DeviceKey& key,
                                                                              TransferRecord record) {
    // The file names are capped before signing, so the signature covers the stored list;
    // file_count is untouched and can still give the full number.
    if (record.files.size() > max_history_file_names) record.files.resize(max_history_file_names);
    // Signing covers JSON whose signatureHex is empty, so checking a line means clearing that
    // field and serializing it the same way again.
    record.signature_hex.clear();
    auto unsigned_json = transfer_record_to_json(record);
    if (!unsigned_json) return std::unexpected(security::SecurityError::AuditSerde{std::move(unsigned_json.error())});
    const DeviceKey::Signature signature = key.sign(bytes_of(*unsigned_json));
    record.signature_hex = transfer::to_hex(signature);
    auto signed_json = transfer_record_to_json(record);
    if (!signed_json) return std::unexpected(security::SecurityError::AuditSerde{std::move(signed_json.error())});
    // The line feed ends each record on its own line, which is what read_history splits on.
    return *signed_json + "\n";
}

[[nodiscard]] std::expected<void, security::SecurityError> append_line(const std::filesystem::path& history_path,
                                                                       std::string_view line) {
    // A bare file name has no parent path, so no directory is created for it.
    if (history_path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(history_path.parent_path(), error);
        if (error) return std::unexpected(security::SecurityError::from_io(error));
    }
    // O_APPEND puts every write at the current end of the file; O_CREAT with 0666 leaves the final
    // permissions to the process umask; O_CLOEXEC keeps the descriptor out of programs started
    // with exec.
    const int fd = ::open(history_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(security::SecurityError::from_io(platform::last_os_error()));
    // The whole line in one write, so that the lines of concurrent appends never mix.
    ssize_t written = 0;
    // A write interrupted by a signal before it writes anything is tried again.
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // A short write sets no errno, so it is reported as no space on device; a negative result uses
    // the OS error.
    if (written != static_cast<ssize_t>(line.size())) {
        const auto error =
            written < 0 ? platform::last_os_error() : std::make_error_code(std::errc::no_space_on_device);
        ::close(fd);
        return std::unexpected(security::SecurityError::from_io(error));
    }
    // A failing close is reported as well.
    if (::close(fd) != 0) return std::unexpected(security::SecurityError::from_io(platform::last_os_error()));
    return {};
}

}  // namespace

void append_history_record(const std::filesystem::path& history_path, const DeviceKey& key, TransferRecord record) {
    auto line = signed_line(key, std::move(record));
    // Both branches give an expected<void, SecurityError>, so a signing error and an append error
    // reach the same log call.
    auto appended = line ? append_line(history_path, *line) : std::unexpected(std::move(line.error()));
    // This is the only place the error goes; the caller cannot tell whether the record was stored.
    if (!appended) log::warn(history_log_target, history_not_written_message, {log::shown("error", appended.error())});
}

void append_history_record(AppState& state, TransferRecord record) {
    append_history_record(state.history_path, state.device_key, std::move(record));
}

std::vector<TransferRecord> read_history(std::string_view text) {
    std::vector<TransferRecord> records;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed is still read, and a final line feed empties the text
        // and ends the loop without an empty record.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A carriage return before the line feed is dropped, so lines ending in CRLF parse too.
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto document = parse_json_document(line);
        // Lines that are not JSON, or that are not valid records, are skipped silently; the rest
        // keep their file order, oldest first.
        if (!document) continue;
        if (auto record = read_transfer_record(*document, nlohmann::json::json_pointer()))
            records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace brivel::app
