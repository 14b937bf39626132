/*
 * Reads typed command arguments by key from a JSON value and turns each failure into a text naming
 * the key and the command. Every typed getter goes through `read`, which first asks `required` for
 * the value and then applies one of the shared JSON readers. An absent key gives the missing-key
 * text, while a value of the wrong type gives the invalid-arguments text wrapping the reader's own
 * error.
 */
#include "brivel/app/commands/command_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/json_record.hpp"

namespace brivel::app::commands {

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format(missing_key_format, command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view problem) {
    return fmt::format(invalid_args_format, key, command, problem);
}

// Arguments that are not an object count as having no keys, so every key reads as missing.
std::expected<const nlohmann::json*, std::string> CommandArgs::required(std::string_view key) const {
    if (arguments_.is_object()) {
        auto it = arguments_.find(key);
        if (it != arguments_.end()) return &*it;
    }
    return std::unexpected(missing_key_text(command_, key));
}

std::string CommandArgs::invalid(std::string_view key, std::string_view problem) const {
    return invalid_args_text(key, command_, problem);
}

template <typename T, typename Read>
std::expected<T, std::string> CommandArgs::read(std::string_view key, Read read_value) const {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto decoded = read_value(**value);
    // The reader's error becomes only the problem part; the key and the command are added around
    // it.
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return std::move(*decoded);
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    return read<std::string>(key, json_text);
}

// Unlike the other getters, an absent key, a null value or arguments that are not an object give
// an empty result instead of the missing-key error; any other value must be a string.
std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
    if (!arguments_.is_object()) return std::nullopt;
    auto it = arguments_.find(key);
    if (it == arguments_.end() || it->is_null()) return std::nullopt;
    return read<std::string>(key, json_text);
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    return read<bool>(key, json_boolean);
}

std::expected<std::uint64_t, std::string> CommandArgs::job_id(std::string_view key) const {
    return read<std::uint64_t>(key, json_u64);
}

std::expected<std::vector<std::string>, std::string> CommandArgs::string_list(std::string_view key,
                                                                              std::size_t reserve_cap) const {
    return read<std::vector<std::string>>(
        key, [reserve_cap](const nlohmann::json& array) -> std::expected<std::vector<std::string>, std::string> {
            if (!array.is_array()) return std::unexpected(invalid_type_error(array, "a sequence"));
            std::vector<std::string> items;
            // The reservation is capped so that a huge array does not reserve past `reserve_cap`;
            // the list still takes every element, and the first non-string element fails it.
            items.reserve(std::min(array.size(), reserve_cap));
            for (const nlohmann::json& item : array) {
                auto text = json_text(item);
                if (!text) return std::unexpected(std::move(text.error()));
                items.push_back(std::move(*text));
            }
            return items;
        });
}

std::expected<Settings, std::string> CommandArgs::settings(std::string_view key) const {
    return read<Settings>(key, [](const nlohmann::json& value) {
        // The value is wrapped in a document whose list of objects with repeated keys is empty,
        // and read at the root; missing fields take their defaults.
        return read_settings(JsonDocument{value, {}}, nlohmann::json::json_pointer());
    });
}

}  // namespace brivel::app::commands
