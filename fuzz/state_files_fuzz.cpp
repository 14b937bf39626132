// Reads arbitrary bytes as one of the state files ("settings.json", "admin.json", "queue.json"), chosen by
// the first byte. Whatever is accepted must be written and read back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/state/place.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/settings.hpp"
#include "brivel/app/state/state_file.hpp"

namespace {

using namespace brivel::app;

std::string written(const nlohmann::ordered_json& value) {
    auto text = pretty_json(value);
    if (!text) std::abort();
    return *text;
}

void settings_round_trip(std::string_view text) {
    const auto settings = parse_settings(text);
    if (!settings) return;
    const auto again = parse_settings(written(settings_json(*settings)));
    if (!again || *again != *settings) std::abort();
}

void places_round_trip(std::string_view text) {
    const auto places = parse_places(text);
    if (!places) return;
    auto list = nlohmann::ordered_json::array();
    for (const auto& place : *places) list.push_back(place_json(place));
    const auto again = parse_places(written(list));
    if (!again || *again != *places) std::abort();
}

void queue_round_trip(std::string_view text) {
    const auto jobs = parse_queue(text);
    if (!jobs) return;
    auto list = nlohmann::ordered_json::array();
    for (const auto& job : *jobs) {
        auto value = job_json(job);
        if (!value) std::abort();  // every accepted path came from a JSON string, so it is UTF-8
        list.push_back(std::move(*value));
    }
    const auto again = parse_queue(written(list));
    if (!again || *again != *jobs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            settings_round_trip(text);
            break;
        case 1:
            places_round_trip(text);
            break;
        default:
            queue_round_trip(text);
            break;
    }
    return 0;
}
