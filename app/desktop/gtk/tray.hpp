// The icon in the notification area and its menu: open the window, open the received files, quit.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace brivel::shell {

struct TrayItem {
    std::string_view id;
    std::string text;
};

// The menu, in its order, with no separators and no accelerators.
std::array<TrayItem, 3> tray_menu_items();
// "Brivel Ruzuror Client: ready to receive files".
std::string tray_tooltip();

// Builds the icon and its menu and keeps them until the process ends; `on_item` gets the chosen item's id on
// the GTK thread; `icon` is the picture's file, none for the desktop's generic icon. False when the menu or the
// icon could not be made.
bool install_tray(std::function<void(std::string_view id)> on_item, const std::string& icon);

}  // namespace brivel::shell
