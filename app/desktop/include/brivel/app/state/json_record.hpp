// Reading one record of a strictly read JSON document. A record is accepted as an object (fields by name,
// other keys ignored whatever their value, a repeated key an error) or as an array of its field values in
// declaration order. Error texts name the record ("struct Place") and the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivel/app/state/json_document.hpp"

namespace brivel::app {

class JsonRecord {
public:
    // `fields` must outlive the reader. The array form must hold at least `min_array_size` and at most
    // `fields.size()` values.
    [[nodiscard]] static std::expected<JsonRecord, std::string> open(const JsonDocument& document,
                                                                     const nlohmann::json::json_pointer& at,
                                                                     std::string_view record_name,
                                                                     std::span<const std::string_view> fields,
                                                                     std::size_t min_array_size);

    // The field's value; "missing field `name`" when absent.
    [[nodiscard]] std::expected<const nlohmann::json*, std::string> value(std::size_t field) const;
    bool has(std::size_t field) const { return find(field) != nullptr; }
    // Where the field's value sits in the document (whether or not it is there).
    nlohmann::json::json_pointer pointer(std::size_t field) const;

    [[nodiscard]] std::expected<std::string, std::string> text(std::size_t field) const;
    [[nodiscard]] std::expected<bool, std::string> boolean(std::size_t field) const;
    [[nodiscard]] std::expected<std::uint64_t, std::string> u64(std::size_t field) const;
    [[nodiscard]] std::expected<std::uint32_t, std::string> u32(std::size_t field) const;

private:
    JsonRecord(const nlohmann::json& value, nlohmann::json::json_pointer at, std::span<const std::string_view> fields)
        : value_(&value), at_(std::move(at)), fields_(fields) {}
    const nlohmann::json* find(std::size_t field) const;

    const nlohmann::json* value_;
    nlohmann::json::json_pointer at_;
    std::span<const std::string_view> fields_;
};

// "invalid type: <kind>, expected <expected>".
std::string invalid_type_error(const nlohmann::json& value, std::string_view expected);

// Typed reads of a single value, with the texts of `JsonRecord`.
[[nodiscard]] std::expected<std::string, std::string> json_text(const nlohmann::json& value);
[[nodiscard]] std::expected<bool, std::string> json_boolean(const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> json_u64(const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> json_u32(const nlohmann::json& value);

// A JSON text that holds an array of records, each read by `read_one(document, pointer)`. The first element
// that fails fails the whole list.
template <typename T, typename ReadOne>
[[nodiscard]] std::expected<std::vector<T>, std::string> parse_record_list(std::string_view text, ReadOne read_one) {
    auto document = parse_json_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->value.is_array()) return std::unexpected(invalid_type_error(document->value, "a sequence"));
    std::vector<T> records;
    records.reserve(document->value.size());
    for (std::size_t i = 0; i < document->value.size(); ++i) {
        auto record = read_one(*document, nlohmann::json::json_pointer() / i);
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace brivel::app
