/*
 * Builds a throwaway desktop for tests of the program's shell, in a temporary folder: a virtual X
 * server, a session bus and a signaling server, each run by Child. The DesktopSession constructor
 * starts them in that order and opens its own X connection last. The destructor closes that
 * connection and stops them in reverse order. Programs started through the session get
 * environments that point into this folder. The session drives their windows through Xlib and
 * XTest, reads their tray menu over D-Bus, and reaches their page through files in a probe folder.
 * Child spawns each process with output appended to a log file, optionally a stdin pipe, and an
 * optional descriptor 3.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

namespace brivel::shell::test {
namespace {

// Object path at which find_menu reads the indicator's Menu property.
constexpr const char* indicator_path = "/org/ayatana/NotificationItem/brivel_ruzuror_client";

// Looks through each folder of PATH, or "/usr/bin:/bin" when PATH is unset, for an executable of
// that name.
bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// This process's own environment.
std::map<std::string, std::string> own_environment() {
    // Splits each entry at its first '=', so values that contain '=' stay whole.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

// Starts a server that writes its address as one line on descriptor 3; that line.
std::string first_line_on_fd3(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
                              const std::filesystem::path& output, std::unique_ptr<Child>& child) {
    int ends[2];
    // Closing the write end in the parent lets read() return 0 if the child exits without writing,
    // so line ends up empty rather than the wait never ending.
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // The child finds the pipe's writing end as descriptor 3.
    child = std::make_unique<Child>(std::move(arguments), environment, output, ends[1]);
    ::close(ends[1]);
    std::string line;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(ends[0]);
    return line;
}

std::string own_folder() {
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

// Casts the stored untyped display pointer back to Xlib's type.
Display* x(void* display) {
    return static_cast<Display*>(display);
}

// Depth-first from window, collecting each window whose name equals title. Its position is
// translated to root coordinates, and it is marked viewable when mapped and visible.
void collect_windows(Display* display, Window window, const std::string& title, std::vector<WindowFacts>& found) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        if (title == name) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) != 0) {
                int root_x = 0, root_y = 0;
                Window ignored;
                XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &root_x, &root_y, &ignored);
                found.push_back(WindowFacts{window, attributes.map_state == IsViewable, root_x, root_y,
                                            attributes.width, attributes.height});
            }
        }
        XFree(name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) collect_windows(display, children[i], title, found);
    if (children != nullptr) XFree(children);
}

// Installed in place of Xlib's default handler, which exits the process. A window that goes away
// in the middle of a query then only makes that query fail.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// A new connection to the session bus at address, authenticated and registered as a bus client. It
// returns null on failure.
GDBusConnection* connect_bus(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A synchronous call with a 3 s timeout. It returns null on any error, including when no one
// answers.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       3000, nullptr, nullptr);
}

// The connections on the bus that have asked for signals; none when the bus does not tell (a daemon built
// without statistics).
std::optional<std::set<std::string>> connections_with_match_rules(GDBusConnection* bus) {
    // Asks the bus daemon for every connection's match rules. Only connections with at least one
    // rule are kept.
    GVariant* rules = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                           "GetAllMatchRules", nullptr);
    if (rules == nullptr) return std::nullopt;
    std::set<std::string> found;
    GVariantIter* iter = nullptr;
    g_variant_get(rules, "(a{sas})", &iter);
    const gchar* name = nullptr;
    GVariant* list = nullptr;
    while (g_variant_iter_next(iter, "{&s@as}", &name, &list)) {
        if (g_variant_n_children(list) > 0) found.insert(name);
        g_variant_unref(list);
    }
    g_variant_iter_free(iter);
    g_variant_unref(rules);
    return found;
}

// The bus name and menu path of the program's indicator.
//
// A connection of the program is asked only once it has asked the bus for signals. The bus lists a
// connection as soon as it has greeted it, but GLib finishes setting the connection up a moment later, and
// a call that arrives in between is answered through a connection not yet ready: GLib drops the answer with
// a critical (check_unclosed) that would be blamed on the program. Signals are asked for only through a
// ready connection, and the indicator asks for them (it watches for a host) before its menu can be read.
std::optional<std::pair<std::string, std::string>> find_menu(GDBusConnection* bus, pid_t program) {
    // Without statistics, ready is empty and the readiness check below is skipped.
    const auto ready = connections_with_match_rules(bus);
    GVariant* names =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (names == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> menu;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (!menu && g_variant_iter_next(iter, "&s", &name)) {
        // Only unique connection names, which start with ':', are asked for their process ID.
        if (name[0] != ':') continue;
        GVariant* pid = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        if (pid == nullptr) continue;
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        g_variant_unref(pid);
        if (static_cast<pid_t>(value) != program) continue;
        // A connection of the program that has not yet asked for signals is skipped. The next call
        // to find_menu may find it ready.
        if (ready && !ready->contains(name)) continue;
        GVariant* property = call(bus, name, indicator_path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (property == nullptr) continue;
        GVariant* boxed = nullptr;
        g_variant_get(property, "(v)", &boxed);
        menu = std::make_pair(std::string(name), std::string(g_variant_get_string(boxed, nullptr)));
        g_variant_unref(boxed);
        g_variant_unref(property);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return menu;
}

// The menu's top items: their ID and label.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& name,
                                                    const std::string& path) {
    std::vector<std::pair<int, std::string>> items;
    // GetLayout from item 0, with depth -1 and no property filter. Child 1 of the reply is the
    // root item, and the root's child 2 is the array of its children. Each child holds an ID and a
    // property dictionary.
    GVariant* layout = call(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return items;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* id_value = g_variant_get_child_value(child, 0);
        id = g_variant_get_int32(id_value);
        g_variant_unref(id_value);
        GVariant* properties = g_variant_get_child_value(child, 1);
        GVariant* label = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING);
        // An item with no string label is listed with an empty one.
        items.emplace_back(id, label != nullptr ? g_variant_get_string(label, nullptr) : "");
        if (label != nullptr) g_variant_unref(label);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return items;
}

}  // namespace

// stdout is opened in append mode on output, and stderr is duplicated from it, so both go to the
// same log.
Child::Child(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
             const std::filesystem::path& output, int descriptor_3, bool with_input) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int input[2] = {-1, -1};
    // The write end keeps O_CLOEXEC, so the child does not inherit it and sees end-of-file on
    // stdin once input_ is closed. Without with_input, or if pipe2 fails, stdin is /dev/null and
    // input_ stays -1.
    if (with_input && ::pipe2(input, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor_3, 3);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves pid_ at -1, which running(), wait_exit() and the destructor all treat
    // as no process.
    if (spawned != 0) pid_ = -1;
    if (input[0] >= 0) ::close(input[0]);
    input_ = input[1];
}

void Child::send_line(const std::string& line) {
    const std::string text = line + "\n";
    // Does nothing when there is no input pipe.
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
}

Child::~Child() {
    // Closing stdin first lets a child that reads it see end-of-file. A child not yet reaped is
    // killed with SIGKILL and then reaped.
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

bool Child::running() {
    // ended_ is checked as well because wait_exit returns nothing both for a child still running
    // and for one ended by a signal.
    return pid_ > 0 && !wait_exit(0ms) && !ended_;
}

// Polls waitpid without blocking every 20 ms until the child is reaped or the scaled limit passes.
// Only a normal exit yields its code, and a death by signal gives nothing.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + ready_limit(limit);
    while (!ended_) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

// When Xvfb or dbus-daemon is missing, skip_reason_ is set and nothing is started.
DesktopSession::DesktopSession() : folder_(own_folder()) {
    if (!program_exists("Xvfb")) {
        skip_reason_ = "this machine has no X display server (Xvfb)";
        return;
    }
    if (!program_exists("dbus-daemon")) {
        skip_reason_ = "this machine has no session bus (dbus-daemon)";
        return;
    }
    // Xvfb writes its display number on descriptor 3, for example "99", which becomes ":99".
    const auto display_number =
        first_line_on_fd3({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                          own_environment(), folder_ / "xvfb.log", display_server_);
    if (display_number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + display_number;
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    // The services the bus starts run in this session's home and runtime folder. The web engine asks the bus
    // for the accessibility bus, whose launcher puts its socket in the runtime folder, or without one in the
    // home's cache: with the test's own home, every session on the machine (the tests that run beside this
    // one, the session that ran before it) shared one socket, a web process connected to another session's
    // accessibility bus, and when that session ended, the connection closed under the web process while it was
    // still taking its name there, which GLib (2.74) answers with a critical in the web process
    // (g_object_ref: assertion 'G_IS_OBJECT (object)' failed, from the name owner's reply callback).
    bus_address_ = first_line_on_fd3({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                     {{"PATH", "/usr/bin:/bin"},
                                      {"HOME", (folder_ / "home").string()},
                                      {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()}},
                                     folder_ / "dbus.log", bus_);
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    signaling_ = std::make_unique<Child>(
        std::vector<std::string>{BRIVEL_SIGNALING_SERVER_PROGRAM, "--listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, folder_ / "signaling.log");
    eventually([&] { return read_text(folder_ / "signaling.log").find("listening") != std::string::npos; }, 30s);
    std::istringstream words(read_text(folder_ / "signaling.log"));
    std::string listening, scheme, address;
    words >> listening >> scheme >> address;
    signaling_url_ = scheme + "://" + address + "/ws";

    // Set before opening the display, so errors on this connection are ignored from the start.
    XSetErrorHandler(ignore_x_errors);
    x_display_ = XOpenDisplay(display_.c_str());
    if (x_display_ == nullptr) throw std::runtime_error("cannot open the test display");
}

DesktopSession::~DesktopSession() {
    // The X connection is closed before the display server is stopped.
    if (x_display_ != nullptr) XCloseDisplay(x(x_display_));
    signaling_.reset();
    bus_.reset();
    display_server_.reset();
    // Setting this variable keeps the folder and its logs for inspection.
    if (std::getenv("BRIVEL_KEEP_SHELL_TEST_FOLDER") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::filesystem::path DesktopSession::data_dir(const std::string& name) const {
    // The same per-name local folder that program_environment passes as LOCALAPPDATA.
    return folder_ / name / "local" / "Brivel Ruzuror";
}

std::filesystem::path DesktopSession::probe_folder(const std::string& name) const {
    return folder_ / name / "probe";
}

std::map<std::string, std::string> DesktopSession::program_environment(const std::string& name, bool probe) const {
    // All programs share one home and runtime folder. Profile, local data and probe folders are
    // separate for each name.
    const auto home = folder_ / "home";
    std::filesystem::create_directories(folder_ / name / "local");
    std::filesystem::create_directories(probe_folder(name));
    std::map<std::string, std::string> environment = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"USERPROFILE", (folder_ / name / "profile").string()},
        {"LOCALAPPDATA", (folder_ / name / "local").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"BRIVEL_SIGNALING_URL", signaling_url_},
        {"BRIVEL_STUN", "none"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"NO_AT_BRIDGE", "1"},
    };
    if (probe) environment["BRIVEL_SHELL_PAGE_PROBE"] = probe_folder(name).string();
    // Extra variables are applied last, so they override any default above.
    for (const auto& [variable, value] : extra_variables_) environment[variable] = value;
    return environment;
}

std::unique_ptr<Child> DesktopSession::start_program(const std::string& name, std::vector<std::string> arguments,
                                                     bool probe) {
    arguments.insert(arguments.begin(), BRIVEL_PROGRAM);
    return std::make_unique<Child>(std::move(arguments), program_environment(name, probe), folder_ / (name + ".out"));
}

std::unique_ptr<Child> DesktopSession::start_test_pc(const std::string& name, std::vector<std::string> arguments) {
    const auto pc_folder = folder_ / name;
    std::filesystem::create_directories(pc_folder);
    // The test PC gets a stdin pipe (the last argument), so send_line can reach it.
    arguments.insert(arguments.begin(), {BRIVEL_TEST_PC_PROGRAM, "--folder", pc_folder.string(), "--threads", "2"});
    return std::make_unique<Child>(std::move(arguments),
                                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                                      {"HOME", (folder_ / "home").string()},
                                                                      {"BRIVEL_SIGNALING_URL", signaling_url_},
                                                                      {"BRIVEL_STUN", "none"}},
                                   folder_ / (name + ".out"), -1, true);
}

// Only the display, bus and home are given. None of the program's own variables are set.
std::unique_ptr<Child> DesktopSession::start_on_display(const std::string& name, std::vector<std::string> arguments) {
    return std::make_unique<Child>(
        std::move(arguments),
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", (folder_ / "home").string()},
                                           {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                                           {"DISPLAY", display_},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                           {"NO_AT_BRIDGE", "1"}},
        folder_ / (name + ".out"));
}

std::vector<WindowFacts> DesktopSession::windows_titled(const std::string& title) {
    std::vector<WindowFacts> found;
    // XSync waits until the server has handled earlier requests, so the walk sees their result.
    XSync(x(x_display_), False);
    collect_windows(x(x_display_), DefaultRootWindow(x(x_display_)), title, found);
    return found;
}

std::size_t DesktopSession::distinct_colours(unsigned long window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x(x_display_), window, &attributes) == 0) return 0;
    XImage* image = XGetImage(x(x_display_), window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> colours;
    // Samples every third pixel in each direction. For example, a 300×200 window gives 100×67 =
    // 6,700 samples. An even window gives 1, and a failed read gives 0.
    for (int y = 0; y < attributes.height; y += 3) {
        for (int x_position = 0; x_position < attributes.width; x_position += 3) {
            colours.insert(XGetPixel(image, x_position, y));
        }
    }
    XDestroyImage(image);
    return colours.size();
}

// Looks only at the root's direct children. A window counts when its transient-for hint names
// owner and it is viewable.
std::vector<unsigned long> DesktopSession::dialogs_of(unsigned long owner) {
    Display* display = x(x_display_);
    XSync(display, False);
    std::vector<unsigned long> found;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
    for (unsigned int i = 0; i < count; ++i) {
        Window owner_of = 0;
        XWindowAttributes attributes;
        if (XGetTransientForHint(display, children[i], &owner_of) != 0 && owner_of == owner &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

namespace {

void press_key(Display* display, KeySym symbol, bool shift) {
    // Shift is held around the key only when asked. The 10 ms pause separates one key from the
    // next.
    const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(10ms);
}

}  // namespace

void DesktopSession::take_focus(unsigned long window) {
    Display* display = x(x_display_);
    // Retried until the focus lands on window. A request made before the window can take focus has
    // no effect.
    eventually([&] {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return focused_window() == window;
    });
}

void DesktopSession::type_into(unsigned long window, const std::string& text, const std::string& key) {
    Display* display = x(x_display_);
    take_focus(window);
    for (const char c : text) {
        // For ASCII the keysym equals the character's code. Shift is added when the key's first
        // level gives another symbol: 'A' sits on the key whose first level is 'a'.
        const auto symbol = static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display, symbol);
        press_key(display, symbol, XkbKeycodeToKeysym(display, code, 0, 0) != symbol);
    }
    // key is a keysym name such as "Return", pressed after the text.
    if (!key.empty()) press_key(display, XStringToKeysym(key.c_str()), false);
}

void DesktopSession::press_control(unsigned long window, char letter) {
    Display* display = x(x_display_);
    take_focus(window);
    // Control is held down around the letter's press and release.
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    press_key(display, static_cast<KeySym>(letter), false);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);
}

std::string DesktopSession::call_in_page(const std::string& name, const std::string& body,
                                         std::chrono::milliseconds limit, const std::string& window) {
    // A stale result is removed first, so an earlier call's answer cannot be taken for this one.
    const auto result = probe_folder(name) / (window + ".call.result");
    std::error_code ignored;
    std::filesystem::remove(result, ignored);
    {
        std::ofstream out(probe_folder(name) / (window + ".call.js.new"));
        out << body;
    }
    // Writing to a side file and renaming it means the page only ever sees a complete script.
    std::filesystem::rename(probe_folder(name) / (window + ".call.js.new"), probe_folder(name) / (window + ".call.js"));
    std::string text;
    eventually([&] { return std::filesystem::exists(result) && !(text = read_text(result)).empty(); }, limit);
    return text;
}

std::string DesktopSession::window_title(unsigned long window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(x(x_display_), window, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// Returns the name of the first atom in _NET_WM_WINDOW_TYPE, or an empty string when none is set.
std::string DesktopSession::window_type(unsigned long window) {
    Display* display = x(x_display_);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && count > 0) {
        char* atom_name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[0]);
        if (atom_name != nullptr) {
            name = atom_name;
            XFree(atom_name);
        }
    }
    if (data != nullptr) XFree(data);
    return name;
}

// Sends the same WM_DELETE_WINDOW request a window manager sends. The client decides whether to
// close.
void DesktopSession::request_close(unsigned long window) {
    Display* display = x(x_display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

unsigned long DesktopSession::focused_window() {
    Display* display = x(x_display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    if (focus == None || focus == PointerRoot || focus == root) return 0;
    // The focus may rest on a window inside the top-level one.
    for (;;) {
        Window parent = 0;
        Window found_root = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, focus, &found_root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (parent == root) return focus;
        focus = parent;
    }
}

void DesktopSession::minimise(unsigned long window) {
    Display* display = x(x_display_);
    // An iconic window carries WM_STATE = IconicState and is not mapped; the client learns of it from the
    // unmap it did not ask for.
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const long state[2] = {IconicState, None};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(display, window);
    XFlush(display);
}

// Moves in 40 steps of 30 ms. For example, from (100,100) to (500,300), step 1 is at (110,105).
// Integer division keeps the last step exactly on the target.
void DesktopSession::drag(int from_x, int from_y, int to_x, int to_y) {
    Display* display = x(x_display_);
    XTestFakeMotionEvent(display, -1, from_x, from_y, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(200ms);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(200ms);
    constexpr int steps = 40;
    for (int step = 1; step <= steps; ++step) {
        XTestFakeMotionEvent(display, -1, from_x + (to_x - from_x) * step / steps,
                             from_y + (to_y - from_y) * step / steps, CurrentTime);
        XFlush(display);
        std::this_thread::sleep_for(30ms);
    }
    // The target answers the drag's position before the drop is offered.
    std::this_thread::sleep_for(500ms);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

std::vector<std::string> DesktopSession::tray_labels(pid_t program) {
    std::vector<std::string> labels;
    // Each call opens its own bus connection and releases it before returning. No tray found gives
    // an empty list.
    GDBusConnection* bus = connect_bus(bus_address_);
    if (bus == nullptr) return labels;
    if (const auto menu = find_menu(bus, program)) {
        for (auto& [id, label] : menu_items(bus, menu->first, menu->second)) labels.push_back(label);
    }
    g_object_unref(bus);
    return labels;
}

bool DesktopSession::click_tray_item(pid_t program, const std::string& label) {
    GDBusConnection* bus = connect_bus(bus_address_);
    if (bus == nullptr) return false;
    bool clicked = false;
    if (const auto menu = find_menu(bus, program)) {
        // Only the first item whose label matches is clicked. A false return means there is no
        // menu or no such label.
        for (auto& [id, text] : menu_items(bus, menu->first, menu->second)) {
            if (text != label) continue;
            GVariant* reply = call(bus, menu->first.c_str(), menu->second.c_str(), "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            // The quit item ends the program before it can answer; the call was delivered either way.
            if (reply != nullptr) g_variant_unref(reply);
            clicked = true;
            break;
        }
    }
    g_object_unref(bus);
    return clicked;
}

std::string read_text(const std::filesystem::path& file) {
    // Reads the whole file as bytes. A missing file gives an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace brivel::shell::test
