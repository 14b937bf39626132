// The desktop shell on GTK: the windows of the web interface (a GTK window holding a WebKit web view), the
// "app" scheme they load the embedded interface from, the bridge through which their pages call the program,
// and the window events. Everything here runs on the GTK main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "brivel/app/commands/command_context.hpp"
#include "brivel/app/shell/app_context.hpp"
#include "brivel/app/shell/toast_position.hpp"

namespace brivel::shell {

// Called with every new web view before its page loads; the tests' build of the program looks into its pages
// through it, the shipped program has none.
using PageWatcher = std::function<void(const std::string& label, WebKitWebView* view)>;

class DesktopShell {
public:
    // Registers the "app" scheme; call once, after GTK is initialised and before any window exists.
    explicit DesktopShell(app::commands::CommandContext& commands, PageWatcher watch_page = {});
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Creates a window of the interface from its configuration, at `position` when given; none when a window
    // with that label exists already. A window that is visible when created is shown once its page has drawn
    // (or after a short time limit when the page does not), never as an empty frame.
    GtkWindow* create_window(const app::WindowConfig& config, std::string page,
                             std::optional<app::LogicalPosition> position = std::nullopt);
    // The window with that label, none when there is none.
    GtkWindow* window(std::string_view label) const;

    // Shows, un-minimises and focuses the main window; nothing when it does not exist. Before its page has
    // first drawn, the window is shown once it has (or at the time limit), as a window visible when created is.
    void show_main_window();

    // A close request of a window (its close button, Alt+F4, the interface's own close button): the main
    // window only hides, every other window closes. True when the close was prevented.
    bool on_close_request(GtkWindow* window);

    app::commands::CommandContext& commands() { return commands_; }

    // Called when a window is gone, with its label.
    void forget_window(std::string_view label);

private:
    app::commands::CommandContext& commands_;
    PageWatcher watch_page_;
    std::map<std::string, GtkWindow*, std::less<>> windows_;
};

// The address of a page of the embedded interface: "app://localhost/" and the page.
std::string interface_address(std::string_view page);
// Whether an address is one of the embedded interface's pages.
bool is_interface_address(std::string_view address);

}  // namespace brivel::shell
