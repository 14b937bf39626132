#include "brivel/app/jobs/transfer_record.hpp"

#include <array>
#include <optional>

#include "brivel/app/state/json_record.hpp"

namespace brivel::app {
namespace {

using nlohmann::json;

enum Field : std::size_t {
    PeerDeviceId,
    PeerName,
    Sent,
    StartedUnixSecs,
    DurationSecs,
    Files,
    FileCount,
    Bytes,
    Route,
    Ok,
    Message,
    Folder,
    SignatureHex,
};
constexpr std::array<std::string_view, 13> fields = {
    "peerDeviceId", "peerName", "sent", "startedUnixSecs", "durationSecs", "files",       "fileCount",
    "bytes",        "route",    "ok",   "message",         "folder",       "signatureHex"};

[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_texts(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_error(value, "a sequence"));
    for (const auto& element : value) {
        if (auto text = json_text(element); !text) return std::unexpected(std::move(text.error()));
    }
    return value.get<std::vector<std::string>>();
}

// The first error among the reads, in field order.
template <typename... Reads>
std::optional<std::string> first_error(const Reads&... reads) {
    std::optional<std::string> error;
    ((error || reads.has_value() ? void() : void(error = reads.error())), ...);
    return error;
}

}  // namespace

nlohmann::ordered_json transfer_record_value(const TransferRecord& record) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value[fields[PeerDeviceId]] = record.peer_device_id;
    value[fields[PeerName]] = record.peer_name;
    value[fields[Sent]] = record.sent;
    value[fields[StartedUnixSecs]] = record.started_unix_secs;
    value[fields[DurationSecs]] = record.duration_secs;
    value[fields[Files]] = record.files;
    value[fields[FileCount]] = record.file_count;
    value[fields[Bytes]] = record.bytes;
    value[fields[Route]] = record.route;
    value[fields[Ok]] = record.ok;
    value[fields[Message]] = record.message;
    value[fields[Folder]] = record.folder;
    value[fields[SignatureHex]] = record.signature_hex;
    return value;
}

std::expected<std::string, std::string> transfer_record_to_json(const TransferRecord& record) {
    const nlohmann::ordered_json value = transfer_record_value(record);
    try {
        return value.dump();
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<TransferRecord, std::string> read_transfer_record(const JsonDocument& document,
                                                                const json::json_pointer& at) {
    auto opened = JsonRecord::open(document, at, "struct TransferRecord", fields, fields.size());
    if (!opened) return std::unexpected(std::move(opened.error()));
    const JsonRecord& r = *opened;
    const auto files_value = r.value(Files);
    const auto files = files_value
                           ? read_texts(**files_value)
                           : std::expected<std::vector<std::string>, std::string>(std::unexpected(files_value.error()));
    const auto peer_device_id = r.u64(PeerDeviceId);
    const auto peer_name = r.text(PeerName);
    const auto sent = r.boolean(Sent);
    const auto started = r.u64(StartedUnixSecs);
    const auto duration = r.u64(DurationSecs);
    const auto file_count = r.u32(FileCount);
    const auto bytes = r.u64(Bytes);
    const auto route = r.text(Route);
    const auto ok = r.boolean(Ok);
    const auto message = r.text(Message);
    const auto folder = r.text(Folder);
    const auto signature_hex = r.text(SignatureHex);
    if (auto error = first_error(peer_device_id, peer_name, sent, started, duration, files, file_count, bytes, route,
                                 ok, message, folder, signature_hex)) {
        return std::unexpected(std::move(*error));
    }
    return TransferRecord{*peer_device_id, *peer_name, *sent, *started, *duration, *files,        *file_count,
                          *bytes,          *route,     *ok,   *message, *folder,   *signature_hex};
}

}  // namespace brivel::app
