// Plans an offer whose names come from arbitrary bytes (names separated by NUL bytes). Every accepted plan must
// stay inside the receive folder: a relative path of clean parts that does not begin with the partial folder.
// Every cleaned part must be a usable name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/platform/utf8.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/safe_names.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace {

// A folder that does not exist: planning only looks for old partial files there and finds none.
const std::filesystem::path partial_folder = "/nonexistent-brivel-fuzz/.brivel-partial";

void check_part(std::string_view part) {
    const std::string cleaned = brivel::transfer::safe_path_part(part);
    if (cleaned.empty() || !brivel::platform::is_valid_utf8(cleaned)) std::abort();
    const std::u32string characters = brivel::transfer::decode_utf8_lossy(cleaned);
    // 120 characters, and the '_' of a reserved device name.
    if (characters.size() > brivel::transfer::max_part_characters + 1) std::abort();
    for (char32_t c : characters) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
            std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) {
            std::abort();
        }
    }
    if (cleaned == "." || cleaned == ".." || cleaned.front() == ' ') std::abort();
}

void check_plan(const brivel::transfer::IncomingFilePlan& plan) {
    const auto& relative = plan.relative_path;
    if (relative.empty() || relative.has_root_path() || relative.is_absolute()) std::abort();
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == ".." || part.native().find('/') != std::string::npos) std::abort();
    }
    std::string first = relative.begin()->native();
    for (char& c : first) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (first == brivel::transfer::partial_folder_name) std::abort();
    if (plan.partial_path.parent_path() != partial_folder || plan.offset != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_part(input);

    std::vector<brivel::transport::OfferedFile> files;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            files.push_back({.name = std::string(input.substr(start, i - start)), .size = files.size()});
            start = i + 1;
        }
    }
    const auto plans = brivel::transfer::plan_incoming_offer(7, files, partial_folder);
    if (!plans) {
        if (!plans.error().is<brivel::transfer::TransferError::Protocol>()) std::abort();
        return 0;
    }
    if (plans->size() != files.size()) std::abort();
    for (const auto& plan : *plans) check_plan(plan);
    return 0;
}
