/*
 * Exercises the command dispatcher through CommandHarness. It covers which names invoke_handler
 * takes, the exact failure texts for arguments that do not decode, the guard that answers "sign in
 * first" while locked, task commands that answer later from the test run time, and CommandReply's
 * rule of answering once. Each test builds its own harness, so locked state, queued jobs and
 * dialog scripts do not carry over between tests. The last tests call checked_reply and
 * CommandArgs directly, without a dispatcher.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "brivel/app/commands/command_args.hpp"
#include "brivel/app/commands/command_reply.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/log/log.hpp"
#include "brivel/log/panic.hpp"
#include "command_harness.hpp"

namespace brivel::app::commands::test {
namespace {

// A false from invoke_handler must leave the call untouched, with its command text and an
// unanswered reply, so the shell can still reject the call itself. That later answer must reach
// the callback exactly once. Names that differ by case, a trailing space, a missing underscore or
// a dash all count as unknown.
TEST(Dispatcher, UnknownAndWronglyCasedNamesAreNotHandledAndLeaveTheCallUnanswered) {
    CommandHarness harness;
    for (const char* name : {"", "unknown", "Lock_state", "LOCK_STATE", "lock_state ", "lockstate", "sign-in"}) {
        int answered = 0;
        CommandCall call{name, json::object(), CommandReply([&](CommandResult) { ++answered; })};
        EXPECT_FALSE(invoke_handler(harness.context(), std::move(call))) << name;
        EXPECT_EQ(call.command, name) << "the call stays with the shell";
        EXPECT_FALSE(call.reply.answered()) << name;
        call.reply.answer(std::unexpected(std::string("not found")));  // the shell's own rejection
        EXPECT_EQ(answered, 1) << name;
    }
}

// One empty selection is queued for the dialog that a browse command opens.
TEST(Dispatcher, EveryNameOfTheTableIsHandledAndAnsweredOnce) {
    CommandHarness harness;
    harness.dialog().answer_next(std::vector<std::filesystem::path>{});
    for (std::string_view name : command_names) {
        // Arguments that every command can decode; the bodies may still fail.
        const json arguments = {
            {"username", "x"},  {"password", "1"}, {"currentPassword", "x"},    {"newPassword", "x"},
            {"deviceId", "x"},  {"name", "x"},     {"paths", json::array()},    {"placeIds", json::array()},
            {"folders", false}, {"id", 1},         {"settings", json::object()}};
        // call fails the test unless the name is handled and answered exactly once. The value is
        // not checked, so a failure text passes too.
        harness.call(std::string(name), arguments);
    }
}

// The state is locked, yet every case fails on decoding rather than with "sign in first". This
// shows that arguments are decoded before the guard runs, including those of task commands.
TEST(Dispatcher, MissingKeysAndWrongTypesGiveTheShellsTextsDecodedBeforeTheGuard) {
    CommandHarness harness;
    harness.state().locked = true;
    struct Case {
        const char* command;
        json arguments;
        std::string text;
    };
    // A null argument value is treated like an empty object, so it reports the same missing key.
    const std::vector<Case> cases{
        {"remove_place", json::object(), "command remove_place missing required key deviceId"},
        {"remove_place", json(nullptr), "command remove_place missing required key deviceId"},
        {"client_pin", json::object(), "command client_pin missing required key deviceId"},
        {"set_connection_password",
         {{"password", 12345678}},
         "invalid args `password` for command `set_connection_password`: invalid type: integer `12345678`, "
         "expected a string"},
        {"cancel_transfer",
         {{"id", "7"}},
         "invalid args `id` for command `cancel_transfer`: invalid type: string \"7\", expected u64"},
        {"retry_transfer",
         {{"id", -1}},
         "invalid args `id` for command `retry_transfer`: invalid type: integer `-1`, expected u64"},
        {"notification",
         {{"id", 1.5}},
         "invalid args `id` for command `notification`: invalid type: floating point `1.5`, expected u64"},
        {"send",
         {{"placeIds", json::array()}, {"paths", {"a", 5}}},
         "invalid args `paths` for command `send`: invalid type: integer `5`, expected a string"},
        {"send", {{"paths", {"a"}}}, "command send missing required key placeIds"},
        {"send",
         {{"placeIds", "123456789"}, {"paths", {"a"}}},
         "invalid args `placeIds` for command `send`: invalid type: string \"123456789\", expected a sequence"},
        {"describe_paths",
         {{"paths", {{"a"}}}},
         "invalid args `paths` for command `describe_paths`: invalid type: sequence, expected a string"},
        {"set_settings",
         {{"settings", "x"}},
         "invalid args `settings` for command `set_settings`: invalid type: string \"x\", expected struct Settings"},
        {"set_settings",
         {{"settings", {{"startWithWindows", "yes"}}}},
         "invalid args `settings` for command `set_settings`: invalid type: string \"yes\", expected a boolean"},
        {"set_settings",
         {{"settings", {{"receiveDir", nullptr}}}},
         "invalid args `settings` for command `set_settings`: invalid type: null, expected a string"},
        // Task commands decode when their task runs, with the same texts.
        {"sign_in", {{"username", "admin"}}, "command sign_in missing required key password"},
        {"change_login",
         {{"username", "a"}, {"newPassword", "b"}},
         "command change_login missing required key currentPassword"},
        {"save_place",
         {{"previousId", 5}, {"deviceId", "1"}, {"name", ""}, {"password", ""}},
         "invalid args `previousId` for command `save_place`: invalid type: integer `5`, expected a string"},
        {"save_place", {{"deviceId", "123456789"}, {"password", ""}}, "command save_place missing required key name"},
        {"browse",
         {{"folders", "yes"}},
         "invalid args `folders` for command `browse`: invalid type: string \"yes\", expected a boolean"},
    };
    // failure_of yields "<ok>" on success, so a command that wrongly succeeds shows up as a
    // mismatch with the expected text.
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(harness.call(c.command, c.arguments)), c.text) << c.command << " " << c.arguments;
    }
    // The browse case failed on decoding, so no dialog was ever asked for.
    EXPECT_TRUE(harness.dialog().requests().empty());
}

// Unknown keys are ignored, and the largest u64 value still decodes as an id. list_transfers
// accepts an array as its arguments and answers with an empty list, because this harness holds no
// jobs.
TEST(Dispatcher, ExtraKeysAreIgnoredAndCommandsWithoutArgumentsAcceptAnyObject) {
    CommandHarness harness;
    EXPECT_EQ(value_of(harness.call("lock", {{"anything", {1, 2}}, {"state", "ignored"}})), nullptr);
    EXPECT_EQ(value_of(harness.call("cancel_transfer", {{"id", 7}, {"extra", true}})), nullptr);
    EXPECT_EQ(value_of(harness.call("notification", {{"id", 18446744073709551615ull}})), nullptr);
    EXPECT_EQ(value_of(harness.call("list_transfers", json::array())), json::array());
}

// While locked, every command in the guarded list fails with the guard's text. Of the rest,
// lock_state, lock, notification and open_receive_folder answer normally. The admin-only commands
// refuse with their own text, and sign_in really checks the credentials instead of being guarded.
TEST(Dispatcher, WhileLockedOnlyTheUnguardedCommandsAnswer) {
    CommandHarness harness;
    harness.state().locked = true;
    const std::vector<std::pair<const char*, json>> guarded{
        {"this_pc", {}},
        {"new_connection_password", {}},
        {"set_connection_password", {{"password", "12345678"}}},
        {"list_places", {}},
        {"save_place", {{"deviceId", "123456789"}, {"name", ""}, {"password", "12345678"}}},
        {"remove_place", {{"deviceId", "123456789"}}},
        {"describe_paths", {{"paths", {"/"}}}},
        {"browse", {{"folders", true}}},
        {"browse_receive_folder", {}},
        {"send", {{"placeIds", {"100000001"}}, {"paths", {"/"}}}},
        {"list_transfers", {}},
        {"cancel_transfer", {{"id", 1}}},
        {"retry_transfer", {{"id", 1}}},
        {"clear_finished", {}},
        {"history", {}},
        {"get_settings", {}},
        {"set_settings", {{"settings", json::object()}}},
    };
    for (const auto& [name, arguments] : guarded) {
        EXPECT_EQ(failure_of(harness.call(name, arguments)), "sign in first") << name;
    }
    EXPECT_TRUE(harness.dialog().requests().empty()) << "no dialog opens while locked";

    // text_of keeps field order, so the order edition, locked, defaultLogin is part of the
    // expectation.
    EXPECT_EQ(text_of(harness.call("lock_state")), R"({"edition":"client","locked":true,"defaultLogin":true})");
    EXPECT_EQ(value_of(harness.call("lock")), nullptr);
    EXPECT_EQ(value_of(harness.call("notification", {{"id", 1}})), nullptr);
    EXPECT_EQ(value_of(harness.call("open_receive_folder")), nullptr);
    for (const char* admin_only : {"client_pin", "allow_sending", "stop_sending"}) {
        EXPECT_EQ(failure_of(harness.call(admin_only, {{"deviceId", ""}})), "only the admin app can do that");
    }
    EXPECT_EQ(failure_of(harness.call("login_name")), "only the admin app can do that");
    EXPECT_EQ(
        failure_of(harness.call("change_login", {{"currentPassword", "a"}, {"username", "b"}, {"newPassword", "c"}})),
        "only the admin app can do that");
    EXPECT_EQ(failure_of(harness.call("sign_in", {{"username", "nobody"}, {"password", "wrong"}})),
              "wrong username or password");
}

// With hold set, the dialog keeps its completion. dispatch returns before the task runs, so no
// answer can exist yet.
TEST(Dispatcher, TaskCommandsReturnAtOnceAndAnswerFromTheRunTime) {
    CommandHarness harness;
    harness.dialog().hold();
    auto answers = harness.dispatch("browse_receive_folder");
    ASSERT_NE(answers, nullptr);
    EXPECT_TRUE(answers->results.empty()) << "the task has not run yet";
    // The run time runs until the dialog has been asked for, then for 50 ms more, to show that the
    // call stays unanswered while the dialog is open.
    ASSERT_TRUE(CommandHarness::run_until([&harness] { return !harness.dialog().requests().empty(); }));
    CommandHarness::run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(answers->results.empty()) << "the dialog is still open";
    ASSERT_EQ(harness.dialog().requests().size(), 1u);
    // browse_receive_folder asks for exactly one folder.
    EXPECT_TRUE(harness.dialog().requests()[0].pick_folders);
    EXPECT_FALSE(harness.dialog().requests()[0].multiple);

    // A dialog that ends without an answer still answers the call, once.
    harness.dialog().drop_held();
    // drop_held destroys the held completion, which must still answer the call. The 20 ms run
    // afterwards confirms that no second answer follows.
    CommandHarness::wait_for_answer(*answers);
    CommandHarness::run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(answers->results.size(), 1u);
    EXPECT_EQ(failure_of(answers->results[0]), "system call failed: file dialog: thread failed");
}

// Every log record goes into a memory sink. With break_down, opening the dialog throws. That must
// be logged as exactly one panic record, the call must get the same text as a dropped dialog, and
// the next call must still be served.
TEST(Dispatcher, ADialogThatFailsAbnormallyIsLoggedAsAPanicOnceAndItsCallIsStillAnswered) {
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    CommandHarness harness;
    harness.dialog().break_down();
    EXPECT_EQ(failure_of(harness.call("browse", {{"folders", false}})),
              "system call failed: file dialog: thread failed");
    int panics = 0;
    for (const auto& record : sink->records()) {
        if (record.message == log::panic_message) ++panics;
    }
    EXPECT_EQ(panics, 1);
    // The run time goes on serving calls.
    EXPECT_EQ(failure_of(harness.call("sign_in", {{"username", "nobody"}, {"password", "x"}})),
              "wrong username or password");
    // Installs a new sink, so records from later tests do not land in this test's sink.
    log::install(std::make_shared<log::MemorySink>(), *log::Filter::parse("info"));
}

// A reply destroyed unanswered delivers unanswered_call_text. When a reply is answered twice, only
// the first value (null) reaches the callback, and destroying it adds nothing.
TEST(Dispatcher, AReplyThatIsNeverGivenIsAnsweredWhenDropped) {
    std::vector<CommandResult> results;
    {
        CommandReply reply([&](CommandResult result) { results.push_back(std::move(result)); });
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(failure_of(results[0]), unanswered_call_text);

    results.clear();
    {
        CommandReply reply([&](CommandResult result) { results.push_back(std::move(result)); });
        reply.answer(nlohmann::ordered_json(nullptr));
        reply.answer(nlohmann::ordered_json(1));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(value_of(results[0]), nullptr);
}

// checked_reply turns a value the JSON writer cannot dump, here a string with a byte that is not
// valid UTF-8, into a failure text. A valid value passes through unchanged.
TEST(Dispatcher, AValueTheJsonWriterRefusesBecomesItsText) {
    EXPECT_EQ(failure_of(checked_reply(nlohmann::ordered_json("bad \xff byte"))),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(value_of(checked_reply(nlohmann::ordered_json("fine"))), "fine");

    // A job whose path is not valid UTF-8 makes the whole list a failure.
    CommandHarness harness;
    Job job;
    job.incoming = true;
    job.paths = {std::filesystem::path("/tmp/\xfe.txt")};
    // push_job returns the new job's id. Both the whole list and the single notification for that
    // job fail with the writer's text.
    const auto id = push_job(harness.state().jobs, job);
    EXPECT_EQ(failure_of(harness.call("list_transfers")), "path contains invalid UTF-8 characters");
    EXPECT_EQ(failure_of(harness.call("notification", {{"id", id}})), "path contains invalid UTF-8 characters");
}

// max_reserved_paths is passed, yet all 50,000 entries come back. A null optional text and an
// absent key both give a successful read that holds no value.
TEST(CommandArgs, ArraysAreReadWholeWhateverTheirLengthAndAbsentOrNullOptionalTextsAreNone) {
    json many = json::array();
    for (int i = 0; i < 50'000; ++i) many.push_back("p");
    const json arguments = {{"paths", many}, {"previousId", nullptr}};
    const CommandArgs args("send", arguments);
    auto read = args.string_list("paths", max_reserved_paths);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 50'000u);
    for (const char* key : {"previousId", "absent"}) {
        auto optional = args.optional_text(key);
        ASSERT_TRUE(optional) << key;
        EXPECT_FALSE(optional->has_value()) << key;
    }
}

}  // namespace
}  // namespace brivel::app::commands::test
