// One table per stored record: each field's JSON name and how its member is written and read, in the order
// the fields are written and the array form lists them. The same table writes a record and reads it back, so
// a field is spelled once. Reading follows `JsonRecord` (object or array form) and stops at the first field,
// in table order, that is missing or malformed, with that field's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/json_record.hpp"

namespace brivel::app {

template <typename Record>
struct JsonField {
    std::string_view name;
    nlohmann::ordered_json (*write)(const Record& record);
    // `value` is the field's value in the document, found at `at`.
    std::expected<void, std::string> (*read)(const JsonDocument& document, const nlohmann::json::json_pointer& at,
                                             const nlohmann::json& value, Record& record);
};

// How a member's type is written and read.
template <typename T>
struct JsonValue;

template <>
struct JsonValue<std::uint64_t> {
    static nlohmann::ordered_json write(std::uint64_t value) { return value; }
    static std::expected<std::uint64_t, std::string> read(const nlohmann::json& value) { return json_u64(value); }
};

template <>
struct JsonValue<std::uint32_t> {
    static nlohmann::ordered_json write(std::uint32_t value) { return value; }
    static std::expected<std::uint32_t, std::string> read(const nlohmann::json& value) { return json_u32(value); }
};

template <>
struct JsonValue<bool> {
    static nlohmann::ordered_json write(bool value) { return value; }
    static std::expected<bool, std::string> read(const nlohmann::json& value) { return json_boolean(value); }
};

template <>
struct JsonValue<std::string> {
    static nlohmann::ordered_json write(const std::string& value) { return value; }
    static std::expected<std::string, std::string> read(const nlohmann::json& value) { return json_text(value); }
};

// A path is stored as its text; the record's writer checks beforehand that the text is UTF-8.
template <>
struct JsonValue<std::filesystem::path> {
    static nlohmann::ordered_json write(const std::filesystem::path& value) { return value.native(); }
    static std::expected<std::filesystem::path, std::string> read(const nlohmann::json& value) {
        auto text = json_text(value);
        if (!text) return std::unexpected(std::move(text.error()));
        return std::filesystem::path(std::move(*text));
    }
};

// A list is an array whose every element reads as the element type.
template <typename T>
struct JsonValue<std::vector<T>> {
    static nlohmann::ordered_json write(const std::vector<T>& values) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& value : values) list.push_back(JsonValue<T>::write(value));
        return list;
    }
    static std::expected<std::vector<T>, std::string> read(const nlohmann::json& value) {
        if (!value.is_array()) return std::unexpected(invalid_type_error(value, "a sequence"));
        std::vector<T> values;
        values.reserve(value.size());
        for (const auto& element : value) {
            auto read = JsonValue<T>::read(element);
            if (!read) return std::unexpected(std::move(read.error()));
            values.push_back(std::move(*read));
        }
        return values;
    }
};

namespace json_fields_detail {
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};
}  // namespace json_fields_detail

// The field of a data member whose type has a `JsonValue`: `member_field<&Place::name>("name")`.
template <auto Member>
constexpr auto member_field(std::string_view name) {
    using Record = typename json_fields_detail::MemberOf<decltype(Member)>::Record;
    using Type = typename json_fields_detail::MemberOf<decltype(Member)>::Type;
    return JsonField<Record>{name, [](const Record& record) { return JsonValue<Type>::write(record.*Member); },
                             [](const JsonDocument&, const nlohmann::json::json_pointer&, const nlohmann::json& value,
                                Record& record) -> std::expected<void, std::string> {
                                 auto read = JsonValue<Type>::read(value);
                                 if (!read) return std::unexpected(std::move(read.error()));
                                 record.*Member = std::move(*read);
                                 return {};
                             }};
}

// The record as a JSON object, its fields in table order.
template <typename Record, std::size_t N>
nlohmann::ordered_json write_json_fields(const std::array<JsonField<Record>, N>& fields, const Record& record) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    for (const auto& field : fields) value[std::string(field.name)] = field.write(record);
    return value;
}

// The record at `at`, named `record_name` ("struct Place") in error texts. The array form holds every field.
template <typename Record, std::size_t N>
[[nodiscard]] std::expected<Record, std::string> read_json_fields(const std::array<JsonField<Record>, N>& fields,
                                                                  const JsonDocument& document,
                                                                  const nlohmann::json::json_pointer& at,
                                                                  std::string_view record_name) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
    auto opened = JsonRecord::open(document, at, record_name, names, N);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Record record;
    for (std::size_t i = 0; i < N; ++i) {
        auto found = opened->value(i);
        if (!found) return std::unexpected(std::move(found.error()));
        auto read = fields[i].read(document, opened->pointer(i), **found, record);
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return record;
}

}  // namespace brivel::app
