#include "run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/commands/command_context.hpp"
#include "brivel/app/commands/open_receive_folder.hpp"
#include "brivel/app/jobs/job_dispatcher.hpp"
#include "brivel/app/receive/receive_task.hpp"
#include "brivel/app/send/send_job.hpp"
#include "brivel/app/shell/app_context.hpp"
#include "brivel/app/shell/embedded_assets.hpp"
#include "brivel/app/shell/logging_setup.hpp"
#include "brivel/app/shell/window_placement.hpp"
#include "brivel/app/signaling/presence.hpp"
#include "brivel/app/signaling/signaling_tasks.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/data_dir.hpp"
#include "brivel/async/log_panics.hpp"
#include "brivel/async/run_loops.hpp"
#include "brivel/log/log.hpp"
#include "brivel/log/panic.hpp"
#include "brivel/platform/autostart.hpp"
#include "brivel/platform/crash_handler.hpp"
#include "brivel/platform/single_instance.hpp"
#include "desktop_shell.hpp"
#include "folder_launcher.hpp"
#include "gtk_file_dialog.hpp"
#include "gtk_thread.hpp"
#include "gtk_toast_window.hpp"
#include "tray.hpp"

namespace brivel::shell {
namespace {

namespace asio = boost::asio;

constexpr std::string_view lib_target = "brivel_durezud_lib";
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr std::size_t run_time_loops = 4;
constexpr std::size_t blocking_threads = 4;

// The shell once it exists: a request of a second copy to show the window may come before.
std::atomic<DesktopShell*> running_shell{nullptr};

[[noreturn]] void fatal(std::string text) {
    throw std::runtime_error(std::move(text));
}

// The parts of the desktop shell that are known before GTK starts: the main window's configuration and the
// interface's page, whose embedded entry is decompressed here once so that a broken build shows at start.
struct ShellContext {
    app::WindowConfig main_window = app::main_window_config;
    bool interface_present = false;
};

ShellContext build_context() {
    ShellContext context;
    context.interface_present = app::find_embedded_asset("/index.html").has_value();
    return context;
}

// The context is built on a thread with a large stack of its own; the caller waits for it.
ShellContext build_context_on_large_stack() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    ShellContext context;
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* out) -> void* {
            *static_cast<ShellContext*>(out) = build_context();
            return nullptr;
        },
        &context);
    pthread_attr_destroy(&attributes);
    if (created != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return context;
}

// The run time's loops and the blocking pool's threads, each with an alternate signal stack for the crash
// handler.
class RunTime {
public:
    RunTime() {
        loops_.start([](std::function<void()> run) {
            return log::start_thread([run = std::move(run)] {
                platform::CrashSignalStack signal_stack;
                run();
            });
        });
        for (std::size_t i = 0; i < blocking_threads; ++i) {
            threads_.push_back(log::start_thread([this] {
                platform::CrashSignalStack signal_stack;
                blocking_.attach();
            }));
        }
        // They run until the process ends (the program is never destroyed); nothing ever stops them.
        for (auto& thread : threads_) thread.detach();
    }

    async::TaskExecutors executors() const { return loops_.executors(); }
    asio::thread_pool& blocking() { return blocking_; }

private:
    async::RunLoops loops_{run_time_loops};
    asio::thread_pool blocking_{0};
    std::vector<std::thread> threads_;
};

// Everything the running program keeps until the process ends.
struct Program {
    std::unique_ptr<app::AppState> state;
    RunTime run_time;
    std::unique_ptr<app::AppHandle> handle;
    std::unique_ptr<GtkFileDialog> file_dialog;
    std::unique_ptr<platform::Autostart> autostart;
    std::unique_ptr<app::commands::CommandContext> commands;
    std::unique_ptr<DesktopShell> shell;
    std::unique_ptr<GtkToastWindow> toast;
};

// A small window with the text and a button that closes it; it takes no part in the program's state.
void show_message(const char* title, const std::string& text) {
    GtkWidget* message = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(message), title);
    gtk_window_set_keep_above(GTK_WINDOW(message), TRUE);
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(message);
}

void on_tray_menu_event(Program& program, std::string_view id) {
    if (id == "show") {
        program.shell->show_main_window();
    } else if (id == "folder") {
        auto opened = app::commands::open_receive_folder(*program.state, program.commands->launch_folder);
        if (!opened) {
            log::warn(lib_target, "could not open the receive folder", {log::shown("error", opened.error())});
            // The menu has closed: without a word the click would seem to do nothing.
            show_message("Open received files", opened.error());
        }
    } else if (id == "quit") {
        // Nothing is flushed or awaited: unfinished jobs are in the queue file and are queued again at the
        // next start.
        ::_exit(0);
    }
}

// The program's icon file (the build puts the icons beside the program); empty when it cannot be loaded.
std::string load_default_icon() {
    std::error_code error;
    const auto program_file = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto icon = program_file.parent_path() / std::string(app::bundle_icons[1]);
    GError* failure = nullptr;
    if (!error && gtk_window_set_default_icon_from_file(icon.c_str(), &failure)) return icon.string();
    const std::string text = failure != nullptr ? failure->message : error.message();
    if (failure != nullptr) g_error_free(failure);
    log::warn(lib_target,
              fmt::format("failed to load the default window icon from the application icon resource: {}", text));
    return {};
}

// Runs once the event loop is ready.
void setup(Program& program, bool hidden) {
    const auto icon = load_default_icon();
    if (!install_tray([&program](std::string_view id) { on_tray_menu_event(program, id); }, icon)) {
        fatal("could not create the tray icon");
    }
    if (!hidden) program.shell->show_main_window();

    auto& app = *program.handle;
    asio::co_spawn(asio::make_strand(app.run_time.next()), app::signaling_supervisor_task(app.state, app.signaling),
                   async::log_panics());
    asio::co_spawn(asio::make_strand(app.run_time.next()), app::presence_task(app.state, app.signaling.timings),
                   async::log_panics());
    asio::co_spawn(asio::make_strand(app.run_time.next()),
                   app::job_dispatcher_task(app.state.jobs, app::send_job_starter(app)), async::log_panics());
}

// A setting of the main window read from the environment: nothing when the variable is not set, or when its
// value does not parse, which is logged with what happens instead.
template <typename Parse>
auto main_window_setting(const char* variable, Parse parse, std::string_view instead) -> decltype(parse("")) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return std::nullopt;
    auto value = parse(text);
    if (!value) log::warn(lib_target, instead, {log::text("value", text)});
    return value;
}

// Where the main window goes instead of the screen's centre, when the environment says so.
std::optional<app::LogicalPosition> main_window_position() {
    return main_window_setting(app::window_position_variable, app::parse_window_position,
                               "the window position is not two whole numbers X,Y; the window is centred");
}

// The main window's size instead of its own, when the environment says so.
std::optional<app::LogicalSize> main_window_size() {
    return main_window_setting(app::window_size_variable, app::parse_window_size,
                               "the window size is not two whole numbers WIDTH,HEIGHT above zero; the window keeps "
                               "its own");
}

bool started_hidden(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--hidden") return true;
    }
    return false;
}

enum class Copy { First, Second };

Copy claim_single_instance(const std::filesystem::path& data_dir, bool hidden,
                           std::unique_ptr<platform::SingleInstanceGuard>& guard) {
    const auto on_show = [] {
        post_to_gtk([] {
            if (auto* shell = running_shell.load()) shell->show_main_window();
        });
    };
    auto folder = platform::single_instance_folder();
    if (!folder) {
        log::warn(lib_target, "could not check for another running copy",
                  {log::shown("error", folder.error().display())});
        return Copy::First;
    }
    auto claimed =
        platform::acquire_single_instance(*folder, platform::single_instance_name(data_dir.string()), hidden, on_show);
    if (!claimed) {
        log::warn(lib_target, "could not check for another running copy",
                  {log::shown("error", claimed.error().display())});
        return Copy::First;
    }
    if (claimed->another_copy_runs()) return Copy::Second;
    guard = std::move(claimed->guard);
    return Copy::First;
}

}  // namespace

int run(int argc, char** argv, ShellExtras extras) {
    const auto data_dir = app::data_dir();
    auto log_guard = app::start_logging(data_dir);
    if (!log_guard) {
        std::fprintf(stderr, "%s\n", log_guard.error().display().c_str());
        return 1;
    }
    const bool hidden = started_hidden(argc, argv);
    log::info(lib_target, "starting",
              {log::shown("product", app::product_name), log::shown("version", app::product_version)});

    // Held until the process ends, however it ends.
    static std::unique_ptr<platform::SingleInstanceGuard> single_instance;
    if (claim_single_instance(app::data_dir(), hidden, single_instance) == Copy::Second) return 0;

    // The program lives until the process ends, so it is never destroyed.
    auto& program = *new Program;
    auto loaded = app::load_app_state();
    if (!loaded) fatal(fmt::format("failed to initialize application state: {}", loaded.error().display()));
    program.state = std::move(*loaded);

    program.autostart = std::make_unique<platform::DesktopEntryAutostart>();
    auto applied = program.autostart->set_start_with_windows(app::current_settings(*program.state).start_with_windows);
    if (!applied) log::warn(lib_target, "could not set start with Windows", {log::shown("error", applied.error())});

    const ShellContext context = build_context_on_large_stack();
    if (!context.interface_present) {
        fatal("error while building the Brivel Ruzuror application: the embedded interface has no index.html");
    }
    if (!gtk_init_check(&argc, &argv)) {
        fatal("error while building the Brivel Ruzuror application: cannot open the display");
    }

    program.handle = std::unique_ptr<app::AppHandle>(new app::AppHandle{
        .state = *program.state,
        .signaling = {},
        .run_time = program.run_time.executors(),
        .blocking_pool = program.run_time.blocking(),
    });
    program.handle->signaling.on_incoming_offer = app::incoming_offer_hook(*program.handle);
    program.file_dialog = std::make_unique<GtkFileDialog>([&program]() -> GtkWindow* {
        return program.shell ? program.shell->window(app::main_window_config.label) : nullptr;
    });
    program.commands = std::unique_ptr<app::commands::CommandContext>(new app::commands::CommandContext{
        .app = *program.handle,
        .file_dialog = *program.file_dialog,
        .autostart = *program.autostart,
        .launch_folder = launch_folder,
        .place_check = {},
    });
    program.shell = std::make_unique<DesktopShell>(*program.commands, std::move(extras.watch_page));
    program.toast = std::make_unique<GtkToastWindow>(*program.shell, program.run_time.blocking());
    program.handle->toast = program.toast.get();

    app::WindowConfig main_window = context.main_window;
    if (const auto size = main_window_size()) main_window.size = *size;
    program.shell->create_window(main_window, std::string(main_window.page), main_window_position());
    running_shell.store(program.shell.get());
    post_to_gtk([&program, hidden] { setup(program, hidden); });
    gtk_main();
    return 0;
}

}  // namespace brivel::shell
