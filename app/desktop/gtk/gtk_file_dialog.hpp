// The system's file-open dialog on GTK: a file chooser run on the GTK thread, modal to the main window, titled for
// what is being chosen, opening at a folder that makes sense for it and sized to fit the monitor's work area.
#pragma once

#include <filesystem>
#include <functional>

#include <gtk/gtk.h>

#include "brivel/platform/file_dialog.hpp"

namespace brivel::shell {

class GtkFileDialog final : public platform::FileDialog {
public:
    // `owner` is asked on the GTK thread for the window the dialog belongs to (none: no owner).
    explicit GtkFileDialog(std::function<GtkWindow*()> owner) : owner_(std::move(owner)) {}

    void open(const platform::FileDialogRequest& request, platform::FileDialogCompletion done) override;

    // The folder a dialog without a start folder of its own opens at: where the last choice was made, else
    // the home folder. GTK thread only.
    const std::filesystem::path& last_folder() const { return last_folder_; }
    void remember_folder(std::filesystem::path folder) { last_folder_ = std::move(folder); }

private:
    void show(const platform::FileDialogRequest& request, platform::FileDialogCompletion done);

    std::function<GtkWindow*()> owner_;
    std::filesystem::path last_folder_;
};

}  // namespace brivel::shell
