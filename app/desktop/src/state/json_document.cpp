#include "brivel/app/state/json_document.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brivel::app {
namespace {

using nlohmann::json;

// Arrays and objects nested deeper than this are refused. The state files and history lines nest a few
// levels; a hostile file nested a million deep would otherwise cost memory that grows with the square of its
// depth, as every open value keeps the path to itself.
constexpr std::size_t max_nesting = 128;

// Builds the value while reading, and notes each object that sees one of its keys again.
class DocumentBuilder : public nlohmann::json_sax<json> {
public:
    explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool value) override { return add(json(value)); }
    bool number_integer(number_integer_t value) override { return add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
    bool string(string_t& value) override { return add(json(std::move(value))); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        Open& object = open_.back();
        if (object.value->contains(name) && !object.repeated) {
            object.repeated = true;
            document_.objects_with_repeated_keys.push_back(object.pointer);
        }
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }
    // True when reading stopped at an array or object nested deeper than `max_nesting`.
    bool too_deep() const { return too_deep_; }

private:
    struct Open {
        json* value;
        json::json_pointer pointer;
        bool repeated = false;
    };

    // Places a value at the current position and returns where it went.
    json* place(json value, json::json_pointer& pointer) {
        if (open_.empty()) {
            document_.value = std::move(value);
            pointer = json::json_pointer();
            return &document_.value;
        }
        Open& parent = open_.back();
        if (parent.value->is_array()) {
            pointer = parent.pointer / parent.value->size();
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        pointer = parent.pointer / key_;
        json& slot = (*parent.value)[key_];
        slot = std::move(value);
        return &slot;
    }

    bool add(json value) {
        json::json_pointer ignored;
        place(std::move(value), ignored);
        return true;
    }

    bool open(json container) {
        if (open_.size() == max_nesting) {
            too_deep_ = true;
            return false;
        }
        json::json_pointer pointer;
        json* value = place(std::move(container), pointer);
        open_.push_back(Open{value, std::move(pointer)});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    JsonDocument& document_;
    std::vector<Open> open_;
    std::string key_;
    std::string error_;
    bool too_deep_ = false;
};

// The reader's texts without the library's "[json.exception...] " prefix.
std::string without_exception_prefix(std::string text) {
    if (text.starts_with("[json.exception.")) {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// The error for the first array or object nested deeper than `max_nesting`, where the reader stopped. Brackets
// inside strings do not count.
std::string nesting_error(std::string_view text) {
    std::size_t depth = 0;
    std::size_t line = 1;
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_nesting) {
                    return fmt::format("recursion limit exceeded at line {} column {}", line, column);
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return "recursion limit exceeded";
}

}  // namespace

bool JsonDocument::repeats_a_key(const nlohmann::json::json_pointer& object) const {
    return std::ranges::find(objects_with_repeated_keys, object) != objects_with_repeated_keys.end();
}

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text) {
    // A byte-order mark is not white space; the library would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    JsonDocument document;
    DocumentBuilder builder(document);
    const bool complete = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    if (!complete && builder.too_deep()) return std::unexpected(nesting_error(text));
    if (!complete) return std::unexpected(without_exception_prefix(builder.error()));
    return document;
}

std::string json_value_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string:
            return fmt::format("string {}", value.dump());
        case json::value_t::object:
            return "map";
        case json::value_t::array:
            return "sequence";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::discarded:
            return "nothing";
    }
    return "value";
}

}  // namespace brivel::app
