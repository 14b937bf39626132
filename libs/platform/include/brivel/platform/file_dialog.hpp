// The system's file-open dialog: choosing files or folders to send, or the receive folder. The dialog is
// opened by the desktop shell, modal to the main window when there is one, and answers when it closes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {

inline constexpr std::string_view file_dialog_context = "file dialog";
inline constexpr std::string_view file_name_context = "file name";
inline constexpr std::string_view dialog_thread_failed_text = "thread failed";

struct FileDialogRequest {
    bool pick_folders = false;  // folders instead of files
    bool multiple = false;      // several items at once
    std::string title;          // what is being chosen; empty: the dialog's own
    // The folder the dialog opens at; empty: the folder of the last choice, else the home folder.
    std::filesystem::path start_folder;
};

// The chosen paths in the dialog's order; empty when the user cancelled.
using FileDialogResult = std::expected<std::vector<std::filesystem::path>, WindowsPlatformError>;

// `System` with "file dialog: <the system's error text>".
WindowsPlatformError file_dialog_error(std::error_code error);
// `System` with "file dialog: thread failed": the dialog ended without an answer.
WindowsPlatformError dialog_thread_failed_error();

// The one answer of one dialog. It can be moved to whatever thread runs the dialog; the first `complete`
// delivers the result and later ones are ignored. Destroyed without an answer, it answers
// `dialog_thread_failed_error()`, so that a waiting caller is never left hanging.
class FileDialogCompletion {
public:
    using Sink = std::function<void(FileDialogResult)>;

    explicit FileDialogCompletion(Sink sink) : sink_(std::move(sink)) {}
    FileDialogCompletion(FileDialogCompletion&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    FileDialogCompletion& operator=(FileDialogCompletion&&) = delete;
    FileDialogCompletion(const FileDialogCompletion&) = delete;
    FileDialogCompletion& operator=(const FileDialogCompletion&) = delete;
    ~FileDialogCompletion();

    void complete(FileDialogResult result);

private:
    Sink sink_;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;

    // Opens the dialog and returns at once; `done` is completed, on any thread, when the dialog closes.
    virtual void open(const FileDialogRequest& request, FileDialogCompletion done) = 0;
};

}  // namespace brivel::platform
