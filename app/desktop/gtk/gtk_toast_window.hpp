// The notification window of a finished receive, on GTK: one at a time, at the bottom right of the primary
// monitor, above other windows, out of the task bar, never taking the focus.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "brivel/app/app_handle.hpp"
#include "desktop_shell.hpp"

namespace brivel::shell {

inline constexpr std::string_view toast_label = "toast";
inline constexpr std::string_view toast_title = "Brivel Ruzuror notification";

// The toast's page for a job: "index.html?route=toast&job=<id>".
std::string toast_page(std::uint64_t job_id);

// The toast's position on the monitor that holds the screen's origin; none when there is no monitor.
std::optional<app::LogicalPosition> toast_position_on_primary_monitor();

class GtkToastWindow final : public app::ToastWindow {
public:
    // The closing of an earlier toast and its pause happen on `pool`, off the GTK thread and the run time.
    GtkToastWindow(DesktopShell& shell, boost::asio::thread_pool& pool) : shell_(shell), pool_(pool) {}

    void show_transfer_toast(std::uint64_t job_id) override;

private:
    DesktopShell& shell_;
    boost::asio::thread_pool& pool_;
};

}  // namespace brivel::shell
