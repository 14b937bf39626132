// Strict reading of a JSON text: exactly one value with white space around it and nothing else, and a
// record of every object in which some key occurs more than once (the value keeps the last occurrence).
// The readers of records decide which objects must not repeat a key.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivel::app {

struct JsonDocument {
    nlohmann::json value;
    std::vector<nlohmann::json::json_pointer> objects_with_repeated_keys;

    bool repeats_a_key(const nlohmann::json::json_pointer& object) const;
};

// The document, or the reader's error text.
[[nodiscard]] std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

// "null", "boolean `true`", "integer `-3`", "string \"x\"", "map", "sequence"...: how a value is named in
// the readers' "invalid type" texts.
std::string json_value_kind(const nlohmann::json& value);

}  // namespace brivel::app
