/*
 * Reads one record out of a parsed JsonDocument, accepting either an object keyed by field name or
 * an array whose positions follow the field list. open checks the shape once: objects must repeat
 * no key, and arrays must hold between min_array_size and the field count. The typed getters then
 * find a field by index, report a missing one by name, and convert it with the json_* helpers.
 * Their messages name the actual value's kind and the expected type.
 */
#include "brivel/app/state/json_record.hpp"

#include <limits>

#include <fmt/format.h>

namespace brivel::app {

using nlohmann::json;

std::expected<JsonRecord, std::string> JsonRecord::open(const JsonDocument& document, const json::json_pointer& at,
                                                        std::string_view record_name,
                                                        std::span<const std::string_view> fields,
                                                        std::size_t min_array_size) {
    // The pointer must resolve inside document.value.
    const json& value = document.value.at(at);
    if (value.is_object()) {
        if (document.repeats_a_key(at)) return std::unexpected(fmt::format("duplicate key in {}", record_name));
        return JsonRecord(value, at, fields);
    }
    if (value.is_array()) {
        // Example: with fields {deviceId, name} and a minimum of 1, [7] and [7, "x"] are accepted.
        // [7, "x", true] fails with "invalid length 3, expected struct Place with 2 elements".
        if (value.size() < min_array_size || value.size() > fields.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                               record_name, fields.size()));
        }
        return JsonRecord(value, at, fields);
    }
    // Any other value, such as a string or number, is refused as an invalid type.
    return std::unexpected(invalid_type_error(value, record_name));
}

// For arrays, an index past the end counts as missing, which lets shorter arrays leave trailing
// fields out.
const json* JsonRecord::find(std::size_t field) const {
    if (value_->is_array()) return field < value_->size() ? &(*value_)[field] : nullptr;
    auto it = value_->find(fields_[field]);
    return it == value_->end() ? nullptr : &*it;
}

// Array fields are addressed by position and object fields by name, matching how find looks them
// up.
json::json_pointer JsonRecord::pointer(std::size_t field) const {
    if (value_->is_array()) return at_ / field;
    return at_ / std::string(fields_[field]);
}

std::expected<const json*, std::string> JsonRecord::value(std::size_t field) const {
    const json* found = find(field);
    // Even for arrays the message names the field, e.g. missing field `name`.
    if (found == nullptr) return std::unexpected(fmt::format("missing field `{}`", fields_[field]));
    return found;
}

std::expected<std::string, std::string> JsonRecord::text(std::size_t field) const {
    auto found = value(field);
    if (!found) return std::unexpected(std::move(found.error()));
    return json_text(**found);
}

std::expected<bool, std::string> JsonRecord::boolean(std::size_t field) const {
    auto found = value(field);
    if (!found) return std::unexpected(std::move(found.error()));
    return json_boolean(**found);
}

std::expected<std::uint64_t, std::string> JsonRecord::u64(std::size_t field) const {
    auto found = value(field);
    if (!found) return std::unexpected(std::move(found.error()));
    return json_u64(**found);
}

std::expected<std::uint32_t, std::string> JsonRecord::u32(std::size_t field) const {
    auto found = value(field);
    if (!found) return std::unexpected(std::move(found.error()));
    return json_u32(**found);
}

std::string invalid_type_error(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_value_kind(value), expected);
}

std::expected<std::string, std::string> json_text(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_error(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> json_boolean(const json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type_error(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::uint64_t, std::string> json_u64(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Signed integers pass only when non-negative; -1 fails with "invalid type: integer `-1`,
    // expected u64".
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::unexpected(invalid_type_error(value, "u64"));
}

std::expected<std::uint32_t, std::string> json_u32(const json& value) {
    auto wide = json_u64(value);
    // Any json_u64 failure, a negative number included, is reported again against u32.
    if (!wide) return std::unexpected(invalid_type_error(value, "u32"));
    // 5000000000 fails with "invalid value: integer `5000000000`, expected u32".
    if (*wide > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", *wide));
    }
    return static_cast<std::uint32_t>(*wide);
}

}  // namespace brivel::app
