// Reads arbitrary text as the history file. Every record read back must write as compact JSON and read again
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brivel/app/jobs/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& record : brivel::app::read_history(text)) {
        const auto line = brivel::app::transfer_record_to_json(record);
        if (!line) std::abort();
        const auto again = brivel::app::read_history(*line);
        if (again.size() != 1 || again.front() != record) std::abort();
    }
    return 0;
}
