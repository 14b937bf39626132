// The system's file-open dialog on GTK: a native file chooser, run on the GTK thread, modal to the main window.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "brivel/platform/file_dialog.hpp"

namespace brivel::shell {

class GtkFileDialog final : public platform::FileDialog {
public:
    // `owner` is asked on the GTK thread for the window the dialog belongs to (none: no owner).
    explicit GtkFileDialog(std::function<GtkWindow*()> owner) : owner_(std::move(owner)) {}

    void open(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) override;

private:
    std::function<GtkWindow*()> owner_;
};

}  // namespace brivel::shell
