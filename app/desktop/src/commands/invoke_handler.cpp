/*
 * Dispatches a named command from the front end to its body and answers through the call's reply.
 * The `commands` table pairs each name with one of two body kinds. A main body runs on the
 * caller's thread. A task body is spawned as a coroutine on its own strand of the run time. Either
 * body decodes its arguments with `CommandArgs`, calls the command function and shapes the result
 * into JSON, mostly through `into_command_reply`. Every result passes through `checked_reply`
 * before it is answered, so text that is not valid UTF-8 becomes an error reply instead of an
 * exception while the reply is written.
 */
#include "brivel/app/commands/invoke_handler.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "brivel/app/commands/command_args.hpp"
#include "brivel/app/commands/command_reply.hpp"
#include "brivel/app/commands/open_receive_folder.hpp"
#include "brivel/app/commands/pick_paths.hpp"
#include "brivel/app/commands/place_commands.hpp"
#include "brivel/app/commands/session_commands.hpp"
#include "brivel/app/commands/settings_commands.hpp"
#include "brivel/app/commands/transfer_commands.hpp"
#include "brivel/async/log_panics.hpp"

namespace brivel::app::commands {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// A body that runs to completion on the calling thread, its arguments decoded first.
using MainBody = CommandResult (*)(CommandContext&, const CommandArgs&);
// A body that runs as a task on the run time and decodes its arguments when it first runs.
using TaskBody = asio::awaitable<CommandResult> (*)(CommandContext&, const CommandArgs&);

// Takes the error by reference and moves it out of the failed `expected`; every caller returns at
// once, so the emptied string is never read again.
std::unexpected<std::string> failed(std::string& error) {
    return std::unexpected(std::move(error));
}

// Every element written by `write`, which gives the JSON value or a `CommandResult` when writing can fail.
template <typename T, typename Write>
CommandResult json_array(const std::vector<T>& items, Write write) {
    Json array = Json::array();
    for (const T& item : items) {
        // Building a `CommandResult` from `write(item)` accepts a writer returning a plain JSON
        // value as well as one returning a `CommandResult`, so one template serves both.
        CommandResult value(write(item));
        if (!value) return value;
        array.push_back(std::move(*value));
    }
    return array;
}

// One path per text, in the same order, through the vector's iterator-range constructor.
std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

// --- lock, sign-in and connection password

CommandResult lock_state_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(lock_state(context.app.state), lock_state_json);
}

// Arguments are decoded in order, and the first one that fails ends the command with its decoding
// error before the blocking pool is touched.
asio::awaitable<CommandResult> sign_in_command(CommandContext& context, const CommandArgs& args) {
    auto user_name = args.text("username");
    if (!user_name) co_return failed(user_name.error());
    auto password = args.text("password");
    if (!password) co_return failed(password.error());
    auto signed_in =
        co_await sign_in(context.app.state, context.app.blocking_pool, std::move(*user_name), std::move(*password));
    co_return into_command_reply(std::move(signed_in));
}

CommandResult lock_command(CommandContext&, const CommandArgs&) {
    return into_command_reply(lock());
}

asio::awaitable<CommandResult> change_login_command(CommandContext& context, const CommandArgs& args) {
    auto current_password = args.text("currentPassword");
    if (!current_password) co_return failed(current_password.error());
    auto user_name = args.text("username");
    if (!user_name) co_return failed(user_name.error());
    auto new_password = args.text("newPassword");
    if (!new_password) co_return failed(new_password.error());
    // Unlike sign-in, the login change is given only the pool and the three texts, not the app
    // state.
    auto changed = co_await change_login(context.app.blocking_pool, std::move(*current_password), std::move(*user_name),
                                         std::move(*new_password));
    co_return into_command_reply(std::move(changed));
}

CommandResult login_name_command(CommandContext&, const CommandArgs&) {
    return into_command_reply(login_name());
}

CommandResult this_pc_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(this_pc(context.app.state), this_pc_json);
}

CommandResult new_connection_password_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(new_connection_password(context.app.state));
}

// A main body, so a decoding failure is returned directly instead of through `co_return`.
CommandResult set_connection_password_command(CommandContext& context, const CommandArgs& args) {
    auto password = args.text("password");
    if (!password) return failed(password.error());
    return into_command_reply(set_connection_password(context.app.state, *password));
}

// --- places

CommandResult list_places_command(CommandContext& context, const CommandArgs&) {
    // The lambda adapts `json_array` to the one-argument writer `into_command_reply` expects, and
    // each view becomes an object through `place_view_json`.
    return into_command_reply(list_places(context.app.state),
                              [](const std::vector<PlaceView>& views) { return json_array(views, place_view_json); });
}

asio::awaitable<CommandResult> save_place_command(CommandContext& context, const CommandArgs& args) {
    // Read with `optional_text`, so an absent `previousId` travels on to `save_place` as an empty
    // optional, while the other three texts must all decode.
    auto previous_id = args.optional_text("previousId");
    if (!previous_id) co_return failed(previous_id.error());
    auto device_id = args.text("deviceId");
    if (!device_id) co_return failed(device_id.error());
    auto name = args.text("name");
    if (!name) co_return failed(name.error());
    auto password = args.text("password");
    if (!password) co_return failed(password.error());
    // All four decoded texts are moved into `save_place`, whose answer is shaped by `saved_json`.
    auto saved = co_await save_place(context, std::move(*previous_id), std::move(*device_id), std::move(*name),
                                     std::move(*password));
    co_return into_command_reply(std::move(saved), saved_json);
}

// The commands that take one PC ID as text.
template <std::expected<void, std::string> (*Body)(AppState&, std::string_view)>
CommandResult device_id_command(CommandContext& context, const CommandArgs& args) {
    // Shared by every command whose body takes the app state and one PC ID as text. Each `Body`
    // pointer gives its own instantiation, so the table can hold a plain function pointer.
    auto device_id = args.text("deviceId");
    if (!device_id) return failed(device_id.error());
    return into_command_reply(Body(context.app.state, *device_id));
}

// Like `device_id_command`, but the body is given only the ID text and no state.
template <std::expected<void, std::string> (*Body)(std::string_view)>
CommandResult admin_only_command(CommandContext&, const CommandArgs& args) {
    auto device_id = args.text("deviceId");
    if (!device_id) return failed(device_id.error());
    return into_command_reply(Body(*device_id));
}

// --- chosen paths and file dialogs

CommandResult describe_paths_command(CommandContext& context, const CommandArgs& args) {
    // `max_reserved_paths` is passed with the key to the list decoder, and a decoding failure
    // stops before `describe_paths` runs.
    auto paths = args.string_list("paths", max_reserved_paths);
    if (!paths) return failed(paths.error());
    return into_command_reply(describe_paths(context.app.state, as_paths(*paths)),
                              [](const std::vector<Chosen>& chosen) { return serialize_chosen_list(chosen); });
}

asio::awaitable<CommandResult> browse_command(CommandContext& context, const CommandArgs& args) {
    auto folders = args.boolean("folders");
    if (!folders) co_return failed(folders.error());
    auto chosen = co_await browse(context.app.state, context.file_dialog, *folders);
    // The same `serialize_chosen_list` shape as `describe_paths_command`, so both answers look
    // alike to the front end.
    co_return into_command_reply(std::move(chosen),
                                 [](const std::vector<Chosen>& list) { return serialize_chosen_list(list); });
}

asio::awaitable<CommandResult> browse_receive_folder_command(CommandContext& context, const CommandArgs&) {
    auto folder = co_await browse_receive_folder(context.app.state, context.file_dialog);
    co_return into_command_reply(std::move(folder), [](const std::optional<std::filesystem::path>& chosen) {
        // `browse_receive_folder` gives an empty optional when nothing was picked, and this
        // answers JSON null. Otherwise the answer is the path's native string.
        return chosen ? Json(chosen->native()) : Json(nullptr);
    });
}

// --- transfers and history

CommandResult send_command(CommandContext& context, const CommandArgs& args) {
    // `placeIds` is decoded before `paths`, and a failure in either stops before `send` is called.
    auto place_ids = args.string_list("placeIds", max_reserved_place_ids);
    if (!place_ids) return failed(place_ids.error());
    auto paths = args.string_list("paths", max_reserved_paths);
    if (!paths) return failed(paths.error());
    return into_command_reply(send(context.app.state, *place_ids, as_paths(*paths)));
}

CommandResult list_transfers_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(list_transfers(context.app.state),
                              [](const std::vector<Job>& jobs) { return json_array(jobs, job_json); });
}

template <std::expected<void, std::string> (*Body)(AppState&, std::uint64_t)>
CommandResult job_id_command(CommandContext& context, const CommandArgs& args) {
    // `job_id` decodes the `id` key for every job command, and the decoded number is handed to
    // `Body` with the state.
    auto id = args.job_id("id");
    if (!id) return failed(id.error());
    return into_command_reply(Body(context.app.state, *id));
}

CommandResult clear_finished_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(clear_finished(context.app.state));
}

CommandResult notification_command(CommandContext& context, const CommandArgs& args) {
    auto id = args.job_id("id");
    if (!id) return failed(id.error());
    // This bypasses `into_command_reply`. When `notification` finds nothing, the answer is JSON
    // null rather than an error, and otherwise it is the job's JSON.
    const auto job = notification(context.app.state, *id);
    if (!job) return Json(nullptr);
    return job_json(*job);
}

CommandResult open_receive_folder_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(open_receive_folder(context.app.state, context.launch_folder));
}

CommandResult history_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(history(context.app.state), [](const std::vector<TransferRecord>& records) {
        return json_array(records, transfer_record_value);
    });
}

// --- settings

CommandResult get_settings_command(CommandContext& context, const CommandArgs&) {
    return into_command_reply(get_settings(context.app.state), serialize_settings_view);
}

CommandResult set_settings_command(CommandContext& context, const CommandArgs& args) {
    // The decoded settings are moved into `set_settings` together with the autostart hook, and the
    // answer is the settings view it returns.
    auto settings = args.settings("settings");
    if (!settings) return failed(settings.error());
    return into_command_reply(set_settings(context.app.state, context.autostart, std::move(*settings)),
                              serialize_settings_view);
}

// Each entry in `commands` sets exactly one of `main` and `task`. `invoke_handler` runs `main`
// when it is set and otherwise spawns `task`.
struct Command {
    std::string_view name;
    MainBody main = nullptr;
    TaskBody task = nullptr;
};

// Sized by `command_names`. With the `static_assert` below, each entry must sit at the same index
// as its name there, so a reordered, renamed or missing entry fails to compile.
constexpr std::array<Command, command_names.size()> commands = {{
    {"lock_state", lock_state_command},
    {"sign_in", nullptr, sign_in_command},
    {"lock", lock_command},
    {"change_login", nullptr, change_login_command},
    {"login_name", login_name_command},
    {"this_pc", this_pc_command},
    {"new_connection_password", new_connection_password_command},
    {"set_connection_password", set_connection_password_command},
    {"list_places", list_places_command},
    {"save_place", nullptr, save_place_command},
    {"remove_place", device_id_command<remove_place>},
    {"client_pin", admin_only_command<client_pin>},
    {"allow_sending", admin_only_command<allow_sending>},
    {"stop_sending", admin_only_command<stop_sending>},
    {"describe_paths", describe_paths_command},
    {"browse", nullptr, browse_command},
    {"browse_receive_folder", nullptr, browse_receive_folder_command},
    {"send", send_command},
    {"list_transfers", list_transfers_command},
    {"cancel_transfer", job_id_command<cancel_transfer>},
    {"retry_transfer", job_id_command<retry_transfer>},
    {"clear_finished", clear_finished_command},
    {"notification", notification_command},
    {"open_receive_folder", open_receive_folder_command},
    {"history", history_command},
    {"get_settings", get_settings_command},
    {"set_settings", set_settings_command},
}};

// Compares name by name at compile time and stops at the first index whose name differs from
// `command_names`.
constexpr bool table_follows_the_names() {
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].name != command_names[i]) return false;
    }
    return true;
}
static_assert(table_follows_the_names());

// The task of a task command: decodes, runs the body and answers. Should the body end abnormally, the reply
// answers as it is destroyed and the failure is logged as a panic.
asio::awaitable<void> run_task_command(CommandContext& context, std::string_view name, TaskBody body,
                                       nlohmann::json arguments, CommandReply reply) {
    // The arguments were moved into this coroutine's frame by `invoke_handler`, so decoding here
    // reads the task's own JSON after the spawning call has returned.
    const CommandArgs args(name, arguments);
    CommandResult result = co_await body(context, args);
    // The reply is answered only once the body completes. The body's result goes through the same
    // UTF-8 check as the main commands.
    reply.answer(checked_reply(std::move(result)));
}

}  // namespace

// Returns false only when no entry bears the name, leaving `call` untouched for the caller.
// Otherwise the reply is answered before returning or is moved into the spawned task, which keeps
// a reference to `context`, so `context` must outlive every spawned command.
bool invoke_handler(CommandContext& context, CommandCall&& call) {
    // A linear search over the table by `Command::name`.
    const auto found = std::ranges::find(commands, std::string_view(call.command), &Command::name);
    if (found == commands.end()) return false;
    if (found->main != nullptr) {
        // Main commands read `call.arguments` in place, since they finish before this function
        // returns.
        const CommandArgs args(found->name, call.arguments);
        call.reply.answer(checked_reply(found->main(context, args)));
        return true;
    }
    // A strand of its own: the races inside the command never complete on two threads at once.
    asio::co_spawn(
        asio::make_strand(context.app.run_time.next()),
        run_task_command(context, found->name, found->task, std::move(call.arguments), std::move(call.reply)),
        async::log_panics());
    // True here means only that the command was started, not that its reply has been sent.
    return true;
}

}  // namespace brivel::app::commands
