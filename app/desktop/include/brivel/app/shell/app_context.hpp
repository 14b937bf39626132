// The fixed description of the program that the desktop shell is built from: the product's name, version and
// identifier, the main window's configuration, the icons, and the content-security policy every page of the
// embedded interface is served with. Nothing here changes while the program runs.
#pragma once

#include <array>
#include <string_view>

namespace brivel::app {

inline constexpr std::string_view product_name = "Brivel Ruzuror Client";
inline constexpr std::string_view product_version = "0.4.1";
inline constexpr std::string_view product_identifier = "com.dravonix.brivelconnect";

// The bundle's icons, relative to the program's folder (the build puts them in "icons" beside the program).
inline constexpr std::array<std::string_view, 4> bundle_icons = {
    "icons/32x32.png",
    "icons/128x128.png",
    "icons/128x128@2x.png",
    "icons/icon.ico",
};

// The policy of every page of the embedded interface: nothing but the interface's own files, no inline script
// or style, so a page that was made to show foreign text still cannot run it.
inline constexpr std::string_view content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'";

// The scheme and host the embedded interface is served from; pages anywhere else never reach the program.
inline constexpr std::string_view interface_scheme = "app";
inline constexpr std::string_view interface_origin = "app://localhost";

struct LogicalSize {
    int width = 0;
    int height = 0;
};

// How a window of the interface is made.
struct WindowConfig {
    std::string_view label;
    std::string_view page;  // the embedded interface's page, with its query
    std::string_view title;
    LogicalSize size;
    LogicalSize min_size;
    bool centred = false;
    bool visible = false;     // when created; start-up shows the main window unless started hidden
    bool decorations = true;  // the system's title bar and frame
    // Whether it may be minimised and maximised is the window manager's: these are normal windows, and the
    // only way to forbid either would make them dialogs.
    bool resizable = true;
    bool closable = true;
    bool file_drop = false;  // files dragged onto the page are reported to the interface
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;  // takes the focus when shown
};

// The main window. It has no system title bar: the interface draws its own, with a drag region and the
// minimise, maximise and close buttons.
inline constexpr WindowConfig main_window_config{
    .label = "main",
    .page = "index.html",
    .title = product_name,
    .size = {1040, 720},
    .min_size = {880, 600},
    .centred = true,
    .visible = false,
    .decorations = false,
    .resizable = true,
    .closable = true,
    .file_drop = true,
};

// The windows whose pages may call the program's commands and the window operations of the title bar; a page
// in any other window is refused.
inline constexpr std::array<std::string_view, 2> bridge_window_labels = {"main", "toast"};

constexpr bool may_call_program(std::string_view window_label) {
    for (const auto label : bridge_window_labels) {
        if (label == window_label) return true;
    }
    return false;
}

}  // namespace brivel::app
