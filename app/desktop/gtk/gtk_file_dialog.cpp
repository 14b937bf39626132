#include "gtk_file_dialog.hpp"

#include <memory>
#include <vector>

#include "gtk_thread.hpp"

namespace brivel::shell {
namespace {

struct OpenDialog {
    GtkFileChooserNative* chooser = nullptr;
    platform::FileDialogCompletion done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* name = names; name != nullptr; name = name->next) {
            paths.emplace_back(static_cast<const char*>(name->data));
        }
        g_slist_free_full(names, g_free);
    }
    open->done.complete(std::move(paths));
    gtk_native_dialog_destroy(dialog);
    g_object_unref(open->chooser);
}

}  // namespace

void GtkFileDialog::open(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) {
    auto held = std::make_shared<platform::FileDialogCompletion>(std::move(done));
    post_to_gtk([this, request, held] {
        const auto action = request.pick_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, owner_(), action, nullptr, nullptr);
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_local_only(files, TRUE);
        gtk_file_chooser_set_select_multiple(files, request.multiple);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* open = new OpenDialog{chooser, std::move(*held)};
        g_signal_connect(chooser, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

}  // namespace brivel::shell
