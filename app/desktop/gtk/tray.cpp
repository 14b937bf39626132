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

// ---- the icon on a desktop whose tray only embeds windows ----
//
// Without a host for indicators on the session bus, the indicator shows a status icon in the desktop's tray
// instead. Its own status icon is made visible, hidden and shown again while the tray embeds it, which GTK
// does not survive cleanly (a critical about frozen window updates at every start). This one is made once,
// with its picture and tooltip, and shown once.

constexpr const char* icon_file_key = "brivel-tray-icon-file";

struct BrivelTrayIndicator {
    AppIndicator parent;
};

struct BrivelTrayIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(BrivelTrayIndicator, brivel_tray_indicator, APP_INDICATOR_TYPE)

// The menu opens on a left click as well as on a right click.
void pop_up_menu(GtkStatusIcon*, gpointer indicator) {
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
    if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

void pop_up_menu_for_button(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
    pop_up_menu(icon, indicator);
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
    const auto* file = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), icon_file_key));
    GtkStatusIcon* icon = file != nullptr && *file != '\0' ? gtk_status_icon_new_from_file(file)
                                                           : gtk_status_icon_new_from_icon_name(tray_icon_name);
    gtk_status_icon_set_tooltip_text(icon, tray_tooltip().c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(pop_up_menu), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_menu_for_button), indicator);
    return icon;
}

// A host for indicators appeared: the indicator shows there, the status icon goes.
void drop_status_icon(AppIndicator*, GtkStatusIcon* icon) {
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

void brivel_tray_indicator_class_init(BrivelTrayIndicatorClass* type) {
    APP_INDICATOR_CLASS(type)->fallback = make_status_icon;
    APP_INDICATOR_CLASS(type)->unfallback = drop_status_icon;
}

void brivel_tray_indicator_init(BrivelTrayIndicator*) {}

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

    auto* indicator = APP_INDICATOR(g_object_new(brivel_tray_indicator_get_type(), "id", tray_identifier, "category",
                                                 "ApplicationStatus", "icon-name",
                                                 icon.empty() ? tray_icon_name : icon.c_str(), nullptr));
    if (indicator == nullptr) return false;
    g_object_set_data_full(G_OBJECT(indicator), icon_file_key, g_strdup(icon.c_str()), g_free);
    const auto tooltip = tray_tooltip();
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

}  // namespace brivel::shell
