/*
 * Turns paths into text that can be shown as valid UTF-8, with the display name taken from the
 * path's last real component.
 */
#include "brivel/transfer/path_text.hpp"

#include <string_view>

#include "brivel/transfer/utf8_text.hpp"

namespace brivel::transfer {

std::string path_to_string(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

std::optional<std::filesystem::path> final_component(const std::filesystem::path& path) {
    std::string_view rest = path.native();
    // The loop works back from the end of the path. For "a/b/./", the empty part and "." are
    // skipped and the result is "b". A path that is empty or is only "/" yields nothing.
    while (!rest.empty()) {
        const auto slash = rest.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
        if (last.empty() || last == ".") continue;
        // A path that ends in ".." has no single name of its own.
        if (last == "..") return std::nullopt;
        return std::filesystem::path(last);
    }
    return std::nullopt;
}

std::string path_display_name(const std::filesystem::path& path) {
    const auto name = final_component(path);
    // When the path has no final component, the whole path is shown.
    return path_to_string(name ? *name : path);
}

}  // namespace brivel::transfer
