#include "folder_launcher.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace brivel::shell {

std::expected<void, std::string> launch_folder(const std::filesystem::path& folder) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_free(uri);
        return {};
    }
    g_free(uri);
    // GIO's own text for a desktop without a file manager speaks of files and registrations; say what it
    // means here.
    const bool no_handler = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    std::string text =
        no_handler ? fmt::format("No program is set up to open folders, so the folder could not be opened. It is {}",
                                 folder.string())
                   : fmt::format("The folder could not be opened ({}). It is {}",
                                 error != nullptr ? error->message : "no reason given", folder.string());
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
}

}  // namespace brivel::shell
