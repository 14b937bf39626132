/*
 * Maps TransferRecord to and from JSON through one field table used both for writing and for
 * reading, so the keys keep one order. History signing serializes records through
 * transfer_record_to_json, so that order is part of the signed bytes. Serialization errors come
 * back as text instead of exceptions.
 */
#include "brivel/app/jobs/transfer_record.hpp"

#include <array>

#include "brivel/app/state/json_fields.hpp"

namespace brivel::app {
namespace {

using nlohmann::json;

// This order is the key order of the written JSON, and changing it changes the bytes signed for
// each history line.
constexpr std::array<JsonField<TransferRecord>, 13> fields = {
    member_field<&TransferRecord::peer_device_id>("peerDeviceId"),
    member_field<&TransferRecord::peer_name>("peerName"),
    member_field<&TransferRecord::sent>("sent"),
    member_field<&TransferRecord::started_unix_secs>("startedUnixSecs"),
    member_field<&TransferRecord::duration_secs>("durationSecs"),
    member_field<&TransferRecord::files>("files"),
    member_field<&TransferRecord::file_count>("fileCount"),
    member_field<&TransferRecord::bytes>("bytes"),
    member_field<&TransferRecord::route>("route"),
    member_field<&TransferRecord::ok>("ok"),
    member_field<&TransferRecord::message>("message"),
    member_field<&TransferRecord::folder>("folder"),
    member_field<&TransferRecord::signature_hex>("signatureHex"),
};

}  // namespace

nlohmann::ordered_json transfer_record_value(const TransferRecord& record) {
    return write_json_fields(fields, record);
}

std::expected<std::string, std::string> transfer_record_to_json(const TransferRecord& record) {
    const nlohmann::ordered_json value = transfer_record_value(record);
    // dump throws a json exception for strings that are not valid UTF-8, and the catch turns it
    // into error text.
    try {
        return value.dump();
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<TransferRecord, std::string> read_transfer_record(const JsonDocument& document,
                                                                const json::json_pointer& at) {
    return read_json_fields(fields, document, at, "struct TransferRecord");
}

}  // namespace brivel::app
