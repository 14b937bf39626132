// The command dispatcher: the one entry from the interface into the program. The shell hands every call to
// `invoke_handler` on its main thread; the call's command is looked up among the 27 names, its arguments are
// decoded, and its body runs either at once on the calling thread or as a task on the run time that answers
// when it ends. Every call of a known command is answered exactly once.
#pragma once

#include <array>
#include <string_view>

#include "brivel/app/commands/command_call.hpp"
#include "brivel/app/commands/command_context.hpp"

namespace brivel::app::commands {

// In the order in which the names are compared.
inline constexpr std::array<std::string_view, 27> command_names = {
    "lock_state",
    "sign_in",
    "lock",
    "change_login",
    "login_name",
    "this_pc",
    "new_connection_password",
    "set_connection_password",
    "list_places",
    "save_place",
    "remove_place",
    "client_pin",
    "allow_sending",
    "stop_sending",
    "describe_paths",
    "browse",
    "browse_receive_folder",
    "send",
    "list_transfers",
    "cancel_transfer",
    "retry_transfer",
    "clear_finished",
    "notification",
    "open_receive_folder",
    "history",
    "get_settings",
    "set_settings",
};

// Dispatches the call. Returns false when the command is none of the 27 names (compared byte for byte); the
// call is then left untouched and unanswered, for the shell to reject itself. Otherwise the call is taken
// over and answered, at once for the bodies that run on this thread, later by the task for the others.
bool invoke_handler(CommandContext& context, CommandCall&& call);

}  // namespace brivel::app::commands
