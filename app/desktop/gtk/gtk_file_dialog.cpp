#include "gtk_file_dialog.hpp"

#include <memory>
#include <string>
#include <vector>

#include "brivel/app/shell/window_placement.hpp"
#include "gtk_thread.hpp"

namespace brivel::shell {
namespace {

struct OpenDialog {
    GtkFileDialog* owner = nullptr;
    platform::FileDialogCompletion done;
};

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* name = names; name != nullptr; name = name->next) {
        paths.emplace_back(static_cast<const char*>(name->data));
    }
    g_slist_free_full(names, g_free);
    return paths;
}

// The folder to open at: the request's own, else the last one used, else the home folder; the first of those
// that exists.
std::filesystem::path start_folder(const platform::FileDialogRequest& request, const std::filesystem::path& last) {
    std::error_code error;
    for (const auto& folder : {request.start_folder, last}) {
        if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder;
    }
    return g_get_home_dir();
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
        // The next dialog starts where this choice was made: the folder that holds what was chosen.
        if (!paths.empty()) open->owner->remember_folder(paths.front().parent_path());
    }
    open->done.complete(std::move(paths));
    // The response comes in the middle of the key or button event that gave it, which GTK goes on delivering
    // to the dialog's widgets: destroying it here would hand the rest of that event to widgets that are gone.
    // It is hidden now and destroyed once the event is over.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_hide(GTK_WIDGET(dialog));
    g_idle_add(
        [](gpointer widget) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(widget));
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog));
}

// The work area of the monitor that shows the owner (the primary one when there is no owner), in logical
// pixels; none when the display has no monitor.
std::optional<app::LogicalArea> work_area(GtkWindow* owner) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkWindow* shown = owner != nullptr ? gtk_widget_get_window(GTK_WIDGET(owner)) : nullptr;
    GdkMonitor* monitor =
        shown != nullptr ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return app::LogicalArea{area.x, area.y, area.width, area.height};
}

std::optional<app::LogicalArea> owner_area(GtkWindow* owner) {
    if (owner == nullptr || !gtk_widget_get_visible(GTK_WIDGET(owner))) return std::nullopt;
    app::LogicalArea area;
    gtk_window_get_position(owner, &area.x, &area.y);
    gtk_window_get_size(owner, &area.width, &area.height);
    return area;
}

void fit_to_work_area(GtkWindow* dialog, GtkWindow* owner) {
    const auto area = work_area(owner);
    if (!area) return;
    // Never larger than the work area, whatever size the chooser asks for; a person may still make it larger
    // than the size it opens with.
    GdkGeometry limits{};
    limits.max_width = area->width;
    limits.max_height = area->height;
    gtk_window_set_geometry_hints(dialog, nullptr, &limits, GDK_HINT_MAX_SIZE);
    const auto size = app::file_dialog_size(*area);
    gtk_window_set_default_size(dialog, size.width, size.height);
    gtk_window_resize(dialog, size.width, size.height);
    const auto position = app::file_dialog_position(*area, owner_area(owner), size);
    gtk_window_move(dialog, static_cast<int>(position.x), static_cast<int>(position.y));
}

// The chooser's location field completes what is typed inline: once a typed name matches a single folder it
// adds the "/", and as that folder's contents load it adds, selected, what all their names begin with. Return
// takes the whole field, so the path of a folder typed whole became its only subfolder (or, in the files
// dialog, its only file) with no sign. The field keeps to what is typed; its list of matches and Tab still
// complete on request.
gboolean refuse_inline_completion(GtkEntryCompletion*, gchar*, gpointer) {
    return TRUE;
}

// The location field is made when it is first needed, and made anew after the dialog has shown its path bar
// instead; it takes the focus each time.
void on_focus_set(GtkWindow*, GtkWidget* focused, gpointer) {
    if (focused == nullptr || !GTK_IS_ENTRY(focused)) return;
    GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(focused));
    if (completion == nullptr ||
        g_signal_handler_find(completion, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                              reinterpret_cast<gpointer>(refuse_inline_completion), nullptr) != 0) {
        return;
    }
    g_signal_connect(completion, "insert-prefix", G_CALLBACK(refuse_inline_completion), nullptr);
}

// The file chooser sizes itself when it is realised and again when it first shows, from the size it last had
// or from its font (1096 x 822 on a common desktop, more than some screens' work area); the fitted size is set
// again after each.
void refit(GtkWidget* dialog, gpointer) {
    fit_to_work_area(GTK_WINDOW(dialog), gtk_window_get_transient_for(GTK_WINDOW(dialog)));
}

}  // namespace

void GtkFileDialog::open(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) {
    auto held = std::make_shared<platform::FileDialogCompletion>(std::move(done));
    post_to_gtk([this, request, held] { show(request, std::move(*held)); });
}

void GtkFileDialog::show(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) {
    GtkWindow* owner = owner_();
    if (owner != nullptr && !gtk_widget_get_visible(GTK_WIDGET(owner))) owner = nullptr;
    const auto action = request.pick_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, owner, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    request.pick_folders ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter in the location field takes the typed path as the choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "set-focus", G_CALLBACK(on_focus_set), nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // A folder to start from keeps the dialog off its "Recent" list, which is empty for a new user and where a
    // typed path goes nowhere.
    const auto folder = start_folder(request, last_folder_);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    fit_to_work_area(GTK_WINDOW(dialog), owner);
    g_signal_connect_after(dialog, "realize", G_CALLBACK(refit), nullptr);
    g_signal_connect_after(dialog, "map", G_CALLBACK(refit), nullptr);
    // Closing it (Escape, the window's close button) answers as a cancel; the window itself is destroyed only
    // after the event, as above, not by the close's default handling in the middle of it.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
    auto* open = new OpenDialog{this, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace brivel::shell
