// One call of the interface as the desktop shell delivers it: the command's name, its JSON arguments and the
// handle through which it is answered exactly once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace brivel::app::commands {

// A command's answer: the JSON value of a success, or the text of a failure, which the interface shows as it is.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The answer of a call whose body ended without giving one (a task that failed abnormally).
inline constexpr std::string_view unanswered_call_text = "the command ended without an answer";

// The one-shot answer of a call. The first `answer` is delivered; later ones are ignored. Destroyed without
// an answer, it answers `unanswered_call_text`, so that no call is left waiting. The sink may be called on
// any thread (the five task commands answer from the run time's workers).
class CommandReply {
public:
    using Sink = std::function<void(CommandResult)>;

    explicit CommandReply(Sink sink) : sink_(std::move(sink)) {}
    CommandReply(CommandReply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    CommandReply& operator=(CommandReply&&) = delete;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply() {
        if (sink_) answer(std::unexpected(std::string(unanswered_call_text)));
    }

    void answer(CommandResult result) {
        auto sink = std::exchange(sink_, nullptr);
        if (sink) sink(std::move(result));
    }
    bool answered() const { return !sink_; }

private:
    Sink sink_;
};

struct CommandCall {
    std::string command;
    nlohmann::json arguments;  // an object; keys that no argument uses are ignored
    CommandReply reply;
};

}  // namespace brivel::app::commands
