#include "brivel/app/commands/command_reply.hpp"

#include "brivel/app/jobs/job.hpp"

namespace brivel::app::commands {

CommandResult checked_reply(CommandResult result) {
    if (!result) return result;
    try {
        (void)result->dump();
    } catch (const nlohmann::json::type_error&) {
        // The only text the writer refuses is one that is not valid UTF-8, which comes from a path.
        return std::unexpected(std::string(invalid_path_text));
    }
    return result;
}

}  // namespace brivel::app::commands
