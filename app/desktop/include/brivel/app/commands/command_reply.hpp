// Turning a command body's outcome into the call's answer.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "brivel/app/commands/command_call.hpp"

namespace brivel::app::commands {

// Null for a body without a result, or the failure's text.
inline CommandResult into_command_reply(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return nlohmann::ordered_json(nullptr);
}

// The JSON form of the body's value, made by `serialize` (which returns the JSON value, or a
// `CommandResult` when writing it can fail), or the failure's text.
template <typename T, typename Serialize>
CommandResult into_command_reply(std::expected<T, std::string> outcome, Serialize serialize) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return CommandResult(serialize(*outcome));
}

// The answer as the interface receives it: a value that the JSON writer refuses (a text that is not valid
// UTF-8, such as a path from the file system) becomes a failure with the writer's text.
CommandResult checked_reply(CommandResult result);

}  // namespace brivel::app::commands
