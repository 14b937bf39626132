// Drives the command dispatcher as the desktop shell does: a real application state in a scratch data
// directory, the run time of the test program, a blocking pool, start at sign-in kept in memory, a file
// dialog that answers as scripted, and a folder launcher that records what it was asked to open.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/commands/command_call.hpp"
#include "brivel/app/commands/command_context.hpp"
#include "brivel/app/commands/invoke_handler.hpp"
#include "brivel/platform/autostart.hpp"
#include "brivel/platform/file_dialog.hpp"
#include "ready_wait.hpp"
#include "signaling_test_support.hpp"
#include "test_app_state.hpp"

namespace brivel::app::commands::test {

namespace asio = boost::asio;
using nlohmann::json;
using signaling::test::run;
using signaling::test::test_io;

// Answers each dialog with the next scripted result (a cancel when none is left), or keeps the completion
// for the test to answer or drop.
class ScriptedFileDialog final : public platform::FileDialog {
public:
    void open(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (throw_) throw std::runtime_error("the dialog broke");
        if (hold_) {
            held_.emplace(std::move(done));
            return;
        }
        platform::FileDialogResult result = std::vector<std::filesystem::path>{};
        if (!answers_.empty()) {
            result = std::move(answers_.front());
            answers_.pop_front();
        }
        done.complete(std::move(result));
    }

    void answer_next(platform::FileDialogResult result) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(result));
    }
    // From now on, dialogs stay open until `drop_held` lets the last one end without an answer.
    void hold() { hold_ = true; }
    // From now on, opening a dialog throws: a fault inside the shell.
    void break_down() { throw_ = true; }
    void drop_held() {
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    std::vector<platform::FileDialogRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<platform::FileDialogResult> answers_;
    std::vector<platform::FileDialogRequest> requests_;
    bool hold_ = false;
    bool throw_ = false;
    std::optional<platform::FileDialogCompletion> held_;
};

// What one call was answered with, and how often.
struct Answers {
    std::vector<CommandResult> results;
};

class CommandHarness {
public:
    explicit CommandHarness(std::string signaling_url = "ws://127.0.0.1:9")
        : state_(std::move(signaling_url)),
          handle_{state_.state(), signaling::test::quick_signaling_app(), test_io().get_executor(), pool_},
          context_{handle_, dialog_, autostart_, [this](const std::filesystem::path& folder) {
                       opened_folders_.push_back(folder);
                       return launch_result_;
                   }} {
        // Limits that only bound a hang: every check in these tests is answered.
        const auto hang_bound = brivel::test::ready_limit(std::chrono::seconds(5));
        context_.place_check.peer.session_opened = hang_bound;
        context_.place_check.peer.route_event = hang_bound;
        context_.place_check.peer.transport = hang_bound;
        context_.place_check.peer.direct_limit = hang_bound;
        context_.place_check.peer.sign_in = hang_bound;
        context_.place_check.confirmation = hang_bound;
    }

    AppState& state() { return state_.state(); }
    CommandContext& context() { return context_; }
    ScriptedFileDialog& dialog() { return dialog_; }
    platform::MemoryAutostart& autostart() { return autostart_; }
    std::vector<std::filesystem::path>& opened_folders() { return opened_folders_; }
    void fail_folder_launch(std::string text) { launch_result_ = std::unexpected(std::move(text)); }
    void set_places(std::size_t count, std::uint64_t first_id = 100'000'001) { state_.set_places(count, first_id); }

    // Dispatches the call as the shell does and waits (running the test program's run time) until it is
    // answered; fails the test unless it is answered exactly once.
    CommandResult call(std::string command, json arguments = json::object()) {
        auto answers = dispatch(std::move(command), std::move(arguments));
        EXPECT_TRUE(answers != nullptr) << "the command was not handled";
        if (!answers) return std::unexpected(std::string("<not handled>"));
        wait_for_answer(*answers);
        // Give a task that answered a moment to show that it answers only once.
        run_for(std::chrono::milliseconds(5));
        EXPECT_EQ(answers->results.size(), 1u);
        if (answers->results.empty()) return std::unexpected(std::string("<no answer>"));
        return answers->results.front();
    }

    // The call's answers so far, or none when the dispatcher did not handle the name.
    std::shared_ptr<Answers> dispatch(std::string command, json arguments = json::object()) {
        auto answers = std::make_shared<Answers>();
        CommandCall call{std::move(command), std::move(arguments), CommandReply([answers](CommandResult result) {
                             answers->results.push_back(std::move(result));
                         })};
        if (!invoke_handler(context_, std::move(call))) return nullptr;
        return answers;
    }

    static void wait_for_answer(const Answers& answers, std::chrono::seconds limit = std::chrono::seconds(20)) {
        run_until([&answers] { return !answers.results.empty(); }, limit);
    }

    // Runs the test program's run time until `done` holds, for at most `limit` (scaled by `ready_limit`);
    // whether it came to hold.
    template <typename Done>
    static bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto& io = test_io();
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(limit);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.run_one_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
        return done();
    }

    static void run_for(std::chrono::milliseconds duration) {
        auto& io = test_io();
        io.restart();
        io.run_until(std::chrono::steady_clock::now() + duration);
    }

private:
    signaling::test::TestAppState state_;
    asio::thread_pool pool_{2};
    AppHandle handle_;
    ScriptedFileDialog dialog_;
    platform::MemoryAutostart autostart_;
    std::vector<std::filesystem::path> opened_folders_;
    std::expected<void, std::string> launch_result_;
    CommandContext context_;
};

// The failure text of a result, or "<ok>".
inline std::string failure_of(const CommandResult& result) {
    return result ? std::string("<ok>") : result.error();
}

// The value of a result, or a marker with the failure's text.
inline nlohmann::ordered_json value_of(const CommandResult& result) {
    return result ? *result : nlohmann::ordered_json("<failed: " + result.error() + ">");
}

// The value of a result as compact JSON text (fields in their order), or a marker with the failure's text.
inline std::string text_of(const CommandResult& result) {
    return value_of(result).dump();
}

}  // namespace brivel::app::commands::test
