// Reading a command's arguments from the call's JSON object, with the texts the interface shows when one is
// missing or of the wrong type. Each reader names the key and the command in its failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivel/app/state/settings.hpp"

namespace brivel::app::commands {

inline constexpr std::string_view missing_key_format = "command {} missing required key {}";
inline constexpr std::string_view invalid_args_format = "invalid args `{}` for command `{}`: {}";

// The most elements room is made for before an array argument is read, whatever its length.
inline constexpr std::size_t max_reserved_paths = 32'768;
inline constexpr std::size_t max_reserved_place_ids = 43'690;

// "command <command> missing required key <key>".
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `<key>` for command `<command>`: <problem>".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view problem);

class CommandArgs {
public:
    CommandArgs(std::string_view command, const nlohmann::json& arguments) : command_(command), arguments_(arguments) {}

    std::string_view command() const { return command_; }

    // A JSON string.
    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
    // A JSON string, or none when the key is absent or null.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
    // The `id` of the job commands: an integer from 0 to 2^64 - 1.
    [[nodiscard]] std::expected<std::uint64_t, std::string> job_id(std::string_view key) const;
    // An array whose every element is a string, read whole; room for at most `reserve_cap` elements is made
    // first.
    [[nodiscard]] std::expected<std::vector<std::string>, std::string> string_list(std::string_view key,
                                                                                   std::size_t reserve_cap) const;
    // The `Settings` record as an object (or the array of its values): a missing field takes its default,
    // other keys are ignored.
    [[nodiscard]] std::expected<Settings, std::string> settings(std::string_view key) const;

private:
    [[nodiscard]] std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view problem) const;
    // The value of a present key as `read_value` decodes it; its failure becomes the "invalid args" text.
    template <typename T, typename Read>
    [[nodiscard]] std::expected<T, std::string> read(std::string_view key, Read read_value) const;

    std::string_view command_;
    const nlohmann::json& arguments_;
};

}  // namespace brivel::app::commands
