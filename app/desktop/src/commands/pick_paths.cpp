/*
 * Bridges the platform file dialog, which answers through a callback, into Asio coroutines, then
 * builds the send and receive-folder pickers on it. `open_file_dialog` starts `async_initiate`
 * with an `OpenDialog` object that opens the dialog and posts the result to the awaiting
 * coroutine's executor. `pick_paths` adds the unlock check and turns a dialog error into display
 * text. `browse` and `browse_receive_folder` fill the request and shape the picked paths.
 */
#include "brivel/app/commands/pick_paths.hpp"

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/log/panic.hpp"

namespace brivel::app::commands {

namespace asio = boost::asio;

namespace {

using PickedPaths = std::expected<std::vector<std::filesystem::path>, std::string>;

// Opens the dialog; its answer, from whatever thread gives it, resumes the waiting coroutine on `executor`.
struct OpenDialog {
    platform::FileDialog* dialog;
    platform::FileDialogRequest request;
    asio::any_io_executor executor;

    template <typename Handler>
    void operator()(Handler handler) const {
        // The handler is kept in a `shared_ptr` so the completion and the posted lambda can each
        // hold it by copy. It lives until the posted lambda has run.
        auto waiting = std::make_shared<Handler>(std::move(handler));
        platform::FileDialogCompletion done([waiting, executor = executor](platform::FileDialogResult result) {
            // Posting instead of calling the handler directly resumes the coroutine on its own
            // executor rather than on the dialog's thread.
            asio::post(executor, [waiting, result = std::move(result)]() mutable { (*waiting)(std::move(result)); });
        });
        // A dialog that fails abnormally while opening has dropped its completion, which then answers that
        // the dialog's thread failed.
        log::run_logging_panics([&] { dialog->open(request, std::move(done)); });
    }
};

}  // namespace

asio::awaitable<platform::FileDialogResult> open_file_dialog(platform::FileDialog& dialog,
                                                             platform::FileDialogRequest request) {
    // The executor is read before the dialog opens, because the completion may fire on any thread.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    const OpenDialog initiation{&dialog, request, std::move(executor)};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(platform::FileDialogResult)>(
        initiation, asio::use_awaitable);
}

asio::awaitable<PickedPaths> pick_paths(AppState& state, platform::FileDialog& dialog,
                                        platform::FileDialogRequest request) {
    // A locked app fails before any dialog is shown.
    if (auto unlocked = ensure_unlocked(state); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    auto opening = open_file_dialog(dialog, std::move(request));
    auto chosen = co_await std::move(opening);
    // A dialog error answers its display text instead of a path list.
    if (!chosen) co_return std::unexpected(chosen.error().display());
    co_return std::move(*chosen);
}

asio::awaitable<std::expected<std::vector<Chosen>, std::string>> browse(AppState& state, platform::FileDialog& dialog,
                                                                        bool folders) {
    // Both kinds of send dialog allow several picks and start wherever the platform dialog
    // chooses.
    platform::FileDialogRequest request{.pick_folders = folders,
                                        .multiple = true,
                                        .title = folders ? "Choose folders to send" : "Choose files to send",
                                        .start_folder = {}};
    auto picked = co_await pick_paths(state, dialog, std::move(request));
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    // The picked paths are turned into `Chosen` entries by `chosen_from_paths`.
    co_return chosen_from_paths(*picked);
}

asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> browse_receive_folder(
    AppState& state, platform::FileDialog& dialog) {
    // It opens where received files go now, so that a person sees what they are changing.
    platform::FileDialogRequest request{.pick_folders = true,
                                        .multiple = false,
                                        .title = "Choose the folder for received files",
                                        .start_folder = default_receive_dir(current_settings(state).receive_dir)};
    auto picked = co_await pick_paths(state, dialog, std::move(request));
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    // An empty pick means nothing was chosen, which is answered as an empty optional rather than
    // an error.
    if (picked->empty()) co_return std::nullopt;
    // `multiple` is false, so only the first path is used.
    co_return std::move(picked->front());
}

}  // namespace brivel::app::commands
