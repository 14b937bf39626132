#include "tray.hpp"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "brivel/app/shell/app_context.hpp"

namespace brivel::shell {
namespace {

struct TrayHandler {
    std::function<void(std::string_view id)> on_item;
};

constexpr const char* item_id_key = "brivel-tray-item";
constexpr const char* tray_icon_name = "folder-download";
// Part of the indicator's object path on the session bus, so letters and underscores only.
constexpr const char* tray_identifier = "brivel_ruzuror_client";

void on_activate(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
    if (id != nullptr) static_cast<TrayHandler*>(data)->on_item(id);
}

}  // namespace

std::array<TrayItem, 3> tray_menu_items() {
    return {
        TrayItem{"show", fmt::format("Open {}", app::product_name)},
        TrayItem{"folder", "Open received files"},
        TrayItem{"quit", "Quit (stop receiving)"},
    };
}

std::string tray_tooltip() {
    return fmt::format("{}: ready to receive files", app::product_name);
}

bool install_tray(std::function<void(std::string_view id)> on_item, const std::string& icon) {
    // Both live until the process ends.
    auto* handler = new TrayHandler{std::move(on_item)};
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return false;
    for (const auto& item : tray_menu_items()) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        if (entry == nullptr) return false;
        g_object_set_data_full(G_OBJECT(entry), item_id_key, g_strndup(item.id.data(), item.id.size()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), handler);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    // Without a host for indicators on the session bus, the indicator falls back to a status icon of its own.
    AppIndicator* indicator = app_indicator_new(tray_identifier, icon.empty() ? tray_icon_name : icon.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return false;
    const auto tooltip = tray_tooltip();
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

}  // namespace brivel::shell
