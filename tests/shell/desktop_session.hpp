// A desktop of the tests' own for the real program: an X display (Xvfb on a free display number), a session bus
// (dbus-daemon), our signaling server on 127.0.0.1, and copies of the program started with a scratch home.
// The windows are looked at through Xlib, the tray menu through the indicator's menu object on the session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ready_wait.hpp"

namespace brivel::shell::test {

using namespace std::chrono_literals;
using brivel::test::ready_limit;

// A child process with its own environment; its output goes to a file. Killed when the object goes.
class Child {
public:
    Child(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
          const std::filesystem::path& output, int descriptor_3 = -1, bool with_input = false);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Writes one line to the child's standard input (only when made `with_input`).
    void send_line(const std::string& line);
    bool running();
    // The exit code once the process ended within `limit` (scaled by `ready_limit`); none when it still runs (or
    // ended by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // -1 when it ended by a signal, the code otherwise; only after `wait_exit` saw the end.
    bool ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// What Xlib tells of a top-level window.
struct WindowFacts {
    unsigned long id = 0;
    bool viewable = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class DesktopSession {
public:
    // Empty `skip_reason()` when the display, the bus and the server run.
    DesktopSession();
    ~DesktopSession();

    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& folder() const { return folder_; }

    // The program's environment for a data folder `name` (its own LOCALAPPDATA, shared HOME and runtime folder).
    // Without `probe`, the page probe stays off (it costs the page's work twice a second).
    std::map<std::string, std::string> program_environment(const std::string& name, bool probe = true) const;
    std::filesystem::path probe_folder(const std::string& name) const;
    // An environment variable for every copy of the program started from now on.
    void set_program_variable(const std::string& name, const std::string& value) { extra_variables_[name] = value; }
    std::filesystem::path data_dir(const std::string& name) const;
    std::unique_ptr<Child> start_program(const std::string& name, std::vector<std::string> arguments = {},
                                         bool probe = true);
    // A test PC (brivel-test-pc) on our signaling server, in a folder of its own, with these further arguments;
    // its output goes to "<name>.out".
    std::unique_ptr<Child> start_test_pc(const std::string& name, std::vector<std::string> arguments = {});
    // Another program on the test display, with the display's environment; its output goes to "<name>.out".
    std::unique_ptr<Child> start_on_display(const std::string& name, std::vector<std::string> arguments);

    // Top-level windows with exactly this title (WM_NAME), found in the window tree.
    std::vector<WindowFacts> windows_titled(const std::string& title);
    // How many distinct colours the window's pixels show (a blank window shows one).
    std::size_t distinct_colours(unsigned long window);
    // Top-level windows that are shown and belong to `owner` (dialogs made transient for it).
    std::vector<unsigned long> dialogs_of(unsigned long owner);
    // Gives the window the keyboard focus (see `take_focus`) and types into it, as a person would: `text`
    // character by character, then the key named `key` ("Escape", "Return"), when given.
    void type_into(unsigned long window, const std::string& text, const std::string& key = {});
    // Presses Ctrl and the letter in the window.
    void press_control(unsigned long window, char letter);
    // The top-level window that holds the keyboard focus; 0 when none does.
    unsigned long focused_window();
    // Asks the window to close, as its close button would.
    void request_close(unsigned long window);
    // Minimises the window as a window manager does when asked to: unmaps it and marks it iconic. The test
    // display has no window manager of its own.
    void minimise(unsigned long window);
    // Drags with the first mouse button from one point of the screen to another, as a hand would: press,
    // move there in small steps, release.
    void drag(int from_x, int from_y, int to_x, int to_y);

    // The labels of the tray menu of the program with that process ID, in order; empty when there is none.
    std::vector<std::string> tray_labels(pid_t program);
    // Runs the body of an async function in the program's main page (see the page probe) and returns what it
    // returned, as text; empty when no answer came in time (`limit`, scaled by `ready_limit`).
    std::string call_in_page(const std::string& name, const std::string& body, std::chrono::milliseconds limit = 30s,
                             const std::string& window = "main");
    // The window's title (WM_NAME) and the first of its window types (_NET_WM_WINDOW_TYPE, such as
    // "_NET_WM_WINDOW_TYPE_NORMAL"); empty when it has none.
    std::string window_title(unsigned long window);
    std::string window_type(unsigned long window);
    // Chooses the tray menu item with that label; false when it is not there.
    bool click_tray_item(pid_t program, const std::string& label);

private:
    // Gives the window the keyboard focus, asking again until the display says it has it (a window that is not
    // shown yet refuses it) or a generous wait passed. The keys pressed afterwards go to it, and reach its program
    // after the news of the focus.
    void take_focus(unsigned long window);

    std::string skip_reason_;
    std::filesystem::path folder_;
    std::unique_ptr<Child> display_server_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> signaling_;
    std::string display_;
    std::string bus_address_;
    std::string signaling_url_;
    std::map<std::string, std::string> extra_variables_;
    void* x_display_ = nullptr;
};

// How long a freshly started program may take to show its window, its tray menu or its first page. The
// program starts a web engine with processes of its own; on a loaded two-core machine, with other tests'
// programs starting beside it, that has taken close to half a minute before its window even showed.
constexpr std::chrono::milliseconds program_start_limit = 120s;

// Polls `check` until it holds or `limit` (scaled by `ready_limit`: what it waits for is something becoming
// ready) passes; its last result.
template <typename F>
bool eventually(F check, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + ready_limit(limit);
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string read_text(const std::filesystem::path& file);

}  // namespace brivel::shell::test
