/*
 * Chooses folders: the product's data folder under local app data, and a receive folder that is
 * either the caller's choice or Downloads under the user profile. Each falls back to the temp
 * folder.
 */
#include "brivel/app/state/data_dir.hpp"

#include "brivel/platform/folders.hpp"

namespace brivel::app {

std::filesystem::path data_dir() {
    return platform::local_app_data_dir().value_or(platform::temp_dir()) / product_folder_name;
}

std::filesystem::path default_receive_dir(std::string_view receive_dir) {
    if (!receive_dir.empty()) return std::filesystem::path(receive_dir);
    return platform::user_profile_dir().value_or(platform::temp_dir()) / downloads_folder_name / product_folder_name;
}

}  // namespace brivel::app
