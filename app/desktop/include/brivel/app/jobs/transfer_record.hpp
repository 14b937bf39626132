// One finished transfer as the history keeps it, and its compact JSON form: the exact bytes its signature
// covers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivel/app/state/json_document.hpp"

namespace brivel::app {

inline constexpr std::string_view route_direct = "direct";
inline constexpr std::string_view route_relay = "relay";

struct TransferRecord {
    std::uint64_t peer_device_id = 0;
    std::string peer_name;
    bool sent = false;  // true when this PC sent
    std::uint64_t started_unix_secs = 0;
    std::uint64_t duration_secs = 0;
    std::vector<std::string> files;  // at most 20 once stored
    std::uint32_t file_count = 0;    // how many names the transfer had, also when `files` was cut
    std::uint64_t bytes = 0;
    std::string route;  // `route_direct` or `route_relay`
    bool ok = false;
    std::string message;
    std::string folder;  // the receive folder of a receive; empty for a send
    std::string signature_hex;

    bool operator==(const TransferRecord&) const = default;
};

// Compact JSON: the fields in declaration order, no white space, only the quotation mark, the backslash and
// control characters escaped. Fails with the JSON writer's text when a text is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> transfer_record_to_json(const TransferRecord& record);

// The record as a JSON object, fields in declaration order (not yet checked for valid UTF-8).
nlohmann::ordered_json transfer_record_value(const TransferRecord& record);

// A record as an object with all 13 fields (other keys ignored, a repeated key an error) or an array of
// exactly the 13 values in field order.
[[nodiscard]] std::expected<TransferRecord, std::string> read_transfer_record(const JsonDocument& document,
                                                                              const nlohmann::json::json_pointer& at);

}  // namespace brivel::app
