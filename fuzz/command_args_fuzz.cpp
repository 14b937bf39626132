// Decodes arbitrary bytes as the JSON arguments of an interface call, the way the web page's calls reach the
// command table, and reads them with every argument decoder the commands use. Nothing is run: the decoders
// only read the value. A decoded value must be what the arguments hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brivel/app/commands/command_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel::app::commands;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto arguments = nlohmann::json::parse(text, nullptr, false);
    if (arguments.is_discarded()) return 0;
    const CommandArgs args("send", arguments);

    for (std::string_view key : {"username", "password", "currentPassword", "newPassword", "deviceId", "name"}) {
        const auto value = args.text(key);
        if (value && *value != arguments.at(key).get<std::string>()) std::abort();
    }
    const auto previous = args.optional_text("previousId");
    if (previous && *previous && **previous != arguments.at("previousId").get<std::string>()) std::abort();
    const auto folders = args.boolean("folders");
    if (folders && *folders != arguments.at("folders").get<bool>()) std::abort();
    for (std::string_view key : {"id"}) {
        const auto id = args.job_id(key);
        if (id && *id != arguments.at(key).get<std::uint64_t>()) std::abort();
    }
    const auto paths = args.string_list("paths", max_reserved_paths);
    if (paths && paths->size() != arguments.at("paths").size()) std::abort();
    const auto place_ids = args.string_list("placeIds", max_reserved_place_ids);
    if (place_ids && place_ids->size() != arguments.at("placeIds").size()) std::abort();
    (void)args.settings("settings");
    return 0;
}
