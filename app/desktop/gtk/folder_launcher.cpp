#include "folder_launcher.hpp"

#include <gio/gio.h>

namespace brivel::shell {

std::expected<void, std::string> launch_folder(const std::filesystem::path& folder) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "the folder cannot be opened";
        if (error != nullptr) g_error_free(error);
        g_free(uri);
        return std::unexpected(std::move(text));
    }
    g_free(uri);
    return {};
}

}  // namespace brivel::shell
