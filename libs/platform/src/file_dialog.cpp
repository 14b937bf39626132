/*
 * Builds the file dialog's error texts and delivers a dialog's answer at most once.
 */
#include "brivel/platform/file_dialog.hpp"

#include <fmt/format.h>

namespace brivel::platform {

WindowsPlatformError file_dialog_error(std::error_code error) {
    return system_call_error(file_dialog_context, error);
}

WindowsPlatformError dialog_thread_failed_error() {
    return WindowsPlatformError::system(fmt::format("{}: {}", file_dialog_context, dialog_thread_failed_text));
}

FileDialogCompletion::~FileDialogCompletion() {
    if (sink_) complete(std::unexpected(dialog_thread_failed_error()));
}

void FileDialogCompletion::complete(FileDialogResult result) {
    // The sink is taken out before it runs, so a later complete, or the destructor, finds it empty
    // and does nothing.
    auto sink = std::exchange(sink_, nullptr);
    if (sink) sink(std::move(result));
}

}  // namespace brivel::platform
