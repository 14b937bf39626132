/*
 * Shows a finished receive's toast in steps on the blocking pool. Any toast already open is
 * destroyed on the GTK thread, with a short pause if one was. The new window is then created on
 * the GTK thread, at the position computed for the monitor at the screen's origin.
 */
#include "gtk_toast_window.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brivel/log/log.hpp"
#include "gtk_thread.hpp"

namespace brivel::shell {
namespace {

// Gives the destroyed toast time to go before a window with the same label is made again;
// create_window returning null is logged as a toast still open.
constexpr auto pause_after_close = std::chrono::milliseconds(100);

constexpr app::WindowConfig toast_config{
    .label = toast_label,
    .page = "",
    .title = toast_title,
    .size = {app::toast_width, app::toast_height},
    .min_size = {},
    .centred = false,
    .visible = true,
    .decorations = false,
    .resizable = false,
    .closable = true,
    .file_drop = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .focus = false,
};

}  // namespace

std::string toast_page(std::uint64_t job_id) {
    return fmt::format("index.html?route=toast&job={}", job_id);
}

// Geometry is in logical pixels, so it is multiplied by the scale: a 1920x1080 area at scale 2
// becomes 3840x2160.
std::optional<app::LogicalPosition> toast_position_on_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);  // the whole monitor, in GTK's logical pixels
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return app::toast_position(
        app::MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale}, scale);
}

void GtkToastWindow::show_transfer_toast(std::uint64_t job_id) {
    boost::asio::post(pool_, [this, job_id] {
        // Both call_on_gtk calls block this pool thread and never the GTK thread, which must not
        // call call_on_gtk itself.
        const bool closed_earlier = call_on_gtk([this] {
            GtkWindow* earlier = shell_.window(toast_label);
            if (earlier == nullptr) return false;
            gtk_widget_destroy(GTK_WIDGET(earlier));
            return true;
        });
        if (closed_earlier) std::this_thread::sleep_for(pause_after_close);
        call_on_gtk([this, job_id] {
            if (shell_.create_window(toast_config, toast_page(job_id), toast_position_on_primary_monitor()) ==
                nullptr) {
                log::warn("brivel_durezud_lib", "could not show the notification",
                          {log::shown("error", "a notification window is open already")});
            }
        });
    });
}

}  // namespace brivel::shell
