// Where the program keeps its files, and where received files go by default.
#pragma once

#include <filesystem>
#include <string_view>

namespace brivel::app {

inline constexpr std::string_view product_folder_name = "Brivel Ruzuror";
inline constexpr std::string_view downloads_folder_name = "Downloads";

// The user's local application-data folder joined with "Brivel Ruzuror", or the temporary folder joined
// with it when there is no such folder. Never fails; creates nothing.
std::filesystem::path data_dir();

// The effective receive folder for the receive-folder setting: the setting as a path when it is not empty,
// else the user's profile folder (the temporary folder when there is none) joined with "Downloads" and
// "Brivel Ruzuror". Creates nothing.
std::filesystem::path default_receive_dir(std::string_view receive_dir);

}  // namespace brivel::app
