#include "desktop_shell.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "brivel/app/commands/invoke_handler.hpp"
#include "brivel/app/shell/embedded_assets.hpp"
#include "brivel/log/log.hpp"
#include "gtk_thread.hpp"

namespace brivel::shell {
namespace {

constexpr std::string_view shell_target = "brivel_durezud_lib::shell";
constexpr std::string_view interface_prefix = "app://localhost/";

// What a window of the interface keeps beside its GTK objects.
struct WebWindow {
    DesktopShell* shell = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool file_drop = false;
    // The last press of a mouse button on the page: a title bar drag starts from it.
    int press_button = 1;
    int press_x = 0;
    int press_y = 0;
    guint32 press_time = GDK_CURRENT_TIME;
    // A file drag in progress over the page.
    bool dragging = false;
    guint pending_leave = 0;
    // The page has put the interface into its root element, or is not waited for any longer (it failed to load,
    // its web process ended, or it outlasted the time limit): from then on the window shows at once.
    bool filled = false;
    // Asked to show before its page had filled: it shows once the page has, or at the time limit.
    bool awaiting_page = false;
    // Asked to show as the tray's "Open" asks: un-minimised and brought forward too.
    bool bring_forward = false;
    // The time limit's source, from the first ask to show until the page has filled.
    guint reveal_limit = 0;
    int drop_x = 0;
    int drop_y = 0;
};

// ---- the "app" scheme: the embedded interface ----

void finish_with_error(WebKitURISchemeRequest* request, std::string_view text) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s", static_cast<int>(text.size()), text.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// WebKit does not decode a compressed body of a custom scheme, so the assets are served decompressed, with
// their content type both on the response and in its headers, and with the interface's security policy.
void serve_interface_request(WebKitURISchemeRequest* request, gpointer) {
    const char* address = webkit_uri_scheme_request_get_uri(request);
    GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
        if (uri != nullptr) g_uri_unref(uri);
        finish_with_error(request, "not a page of the interface");
        return;
    }
    const char* uri_path = g_uri_get_path(uri);
    const std::string path = (uri_path != nullptr && *uri_path != '\0') ? std::string(uri_path) : std::string(1, '/');
    g_uri_unref(uri);

    auto asset = app::find_embedded_asset(path);
    if (!asset) {
        finish_with_error(request, "not a page of the interface");
        return;
    }
    const auto length = static_cast<gint64>(asset->body.size());
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(app::content_security_policy).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void register_interface_scheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(app::interface_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_interface_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// ---- navigation: nothing but the interface ----

void open_in_browser(const char* address) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address, nullptr, &error)) {
        log::warn(shell_target, "could not open a link", {log::shown("error", error ? error->message : "")});
        if (error != nullptr) g_error_free(error);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: the default handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = address != nullptr ? address : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_interface_address(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the user followed out of the interface opens in the desktop's browser.
    const bool followed = webkit_navigation_action_is_user_gesture(action) ||
                          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (followed &&
        (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))) {
        open_in_browser(address);
    }
    return TRUE;
}

// ---- events to the page ----

void emit_to_page(WebWindow& web, std::string_view name, const nlohmann::json& payload) {
    const std::string script = fmt::format(
        "(function(){{var s=window.__brivelShell;if(s&&typeof s.emit==='function')s.emit({},{});}})();",
        nlohmann::json(name).dump(), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(web.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// ---- the bridge ----

void answer_on_gtk(WebKitScriptMessageReply* reply, JSCContext* context, const app::commands::CommandResult& result) {
    if (result) {
        const std::string text = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

// The reply of one call, delivered on the GTK thread whichever thread answers.
app::commands::CommandReply bridge_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return app::commands::CommandReply([reply, context](app::commands::CommandResult result) {
        post_to_gtk([reply, context, result = std::move(result)] { answer_on_gtk(reply, context, result); });
    });
}

void window_operation(WebWindow& web, std::string_view operation) {
    if (operation == "window:minimize") {
        gtk_window_iconify(web.window);
    } else if (operation == "window:toggle_maximize") {
        if (gtk_window_is_maximized(web.window)) {
            gtk_window_unmaximize(web.window);
        } else {
            gtk_window_maximize(web.window);
        }
    } else if (operation == "window:close") {
        if (!web.shell->on_close_request(web.window)) gtk_widget_destroy(GTK_WIDGET(web.window));
    } else if (operation == "window:start_dragging") {
        gtk_window_begin_move_drag(web.window, web.press_button, web.press_x, web.press_y, web.press_time);
    }
}

constexpr std::string_view window_operations[] = {"window:minimize", "window:toggle_maximize", "window:close",
                                                  "window:start_dragging"};

gboolean on_core_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    // Only the interface's own pages, in the windows made for them, reach the program.
    if (!app::may_call_program(web.label)) {
        webkit_script_message_reply_return_error_message(reply, "refused: this window may not call the program");
        return TRUE;
    }
    const char* page = webkit_web_view_get_uri(web.view);
    if (page == nullptr || !is_interface_address(page)) {
        webkit_script_message_reply_return_error_message(reply, "refused: not a page of the interface");
        return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    auto parsed = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid message: expected {cmd, args}");
        return TRUE;
    }
    std::string command = parsed["cmd"].get<std::string>();
    for (const auto operation : window_operations) {
        if (command == operation) {
            JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
            webkit_script_message_reply_return_value(reply, null_value);
            g_object_unref(null_value);
            window_operation(web, operation);
            return TRUE;
        }
    }
    nlohmann::json arguments =
        parsed.contains("args") && parsed["args"].is_object() ? parsed["args"] : nlohmann::json::object();
    app::commands::CommandCall call{command, std::move(arguments), bridge_reply(reply, jsc_value_get_context(message))};
    if (!app::commands::invoke_handler(web.shell->commands(), std::move(call))) {
        call.reply.answer(std::unexpected(fmt::format("unknown command: {}", command)));
    }
    return TRUE;
}

// ---- files dragged onto the page ----

bool drags_files(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        const bool uris = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (uris) return true;
    }
    return false;
}

nlohmann::json physical_position(WebWindow& web, int x, int y) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(web.view));
    return {{"x", x * scale}, {"y", y * scale}};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    if (!web.file_drop || !drags_files(context)) return FALSE;
    if (web.pending_leave != 0) {
        g_source_remove(web.pending_leave);
        web.pending_leave = 0;
    }
    emit_to_page(web, web.dragging ? "drag-over" : "drag-enter", physical_position(web, x, y));
    web.dragging = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// GTK reports a leave right before every drop, so the leave is told to the page only when no drop follows.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    if (!web.dragging || !drags_files(context)) return;
    if (web.pending_leave != 0) g_source_remove(web.pending_leave);
    web.pending_leave = g_timeout_add(
        50,
        [](gpointer pending) -> gboolean {
            auto& left = *static_cast<WebWindow*>(pending);
            left.pending_leave = 0;
            left.dragging = false;
            emit_to_page(left, "drag-leave", nlohmann::json::object());
            return G_SOURCE_REMOVE;
        },
        &web);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    if (!web.file_drop || !drags_files(context)) return FALSE;
    if (web.pending_leave != 0) {
        g_source_remove(web.pending_leave);
        web.pending_leave = 0;
    }
    web.drop_x = x;
    web.drop_y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    if (!web.file_drop || !web.dragging) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    web.dragging = false;
    nlohmann::json paths = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr) paths.push_back(std::string(path));
        g_free(path);
    }
    g_strfreev(uris);
    auto payload = physical_position(web, web.drop_x, web.drop_y);
    payload["paths"] = std::move(paths);
    emit_to_page(web, "drag-drop", payload);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    web.press_button = static_cast<int>(event->button);
    web.press_x = static_cast<int>(std::lround(event->x_root));
    web.press_y = static_cast<int>(std::lround(event->y_root));
    web.press_time = event->time;
    return FALSE;
}

// ---- showing a window once its page has drawn ----

// A window shown before its page has drawn shows an empty grey frame until the web process has started and
// painted. Asked to show, it stays hidden until the page has put the interface into its root element; it shows
// at once when the page fails to load or its web process ends, and at the latest this long after the ask, so a
// web process that stalls (even before its page begins to load) never keeps a window from showing.
constexpr guint reveal_limit_ms = 10000;
constexpr const char* web_window_key = "brivel-web-window";

// Resolves once the page's root element has content; at once when it has already.
constexpr char root_filled[] = R"(
const root = document.getElementById('root');
if (root && root.childElementCount === 0) {
    await new Promise((resolve) => {
        const watcher = new MutationObserver(() => {
            if (root.childElementCount > 0) { watcher.disconnect(); resolve(); }
        });
        watcher.observe(root, {childList: true});
    });
}
return true;)";

// The window of a web view, none once the window is gone (replies to the page's scripts can come later).
WebWindow* web_window_of(GObject* view) {
    return static_cast<WebWindow*>(g_object_get_data(view, web_window_key));
}

// Shows the window; one asked to come forward is also un-minimised and given the focus.
void reveal(WebWindow& web) {
    gtk_widget_show(GTK_WIDGET(web.window));
    if (!web.bring_forward) return;
    web.bring_forward = false;
    gtk_window_deiconify(web.window);
    gtk_window_present(web.window);
}

// The page has filled, or is not waited for any longer: a window waiting for it shows now.
void page_filled(WebWindow& web) {
    web.filled = true;
    if (web.reveal_limit != 0) g_source_remove(web.reveal_limit);
    web.reveal_limit = 0;
    if (!web.awaiting_page) return;
    web.awaiting_page = false;
    reveal(web);
}

void on_root_filled(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value != nullptr) g_object_unref(value);
    if (auto* web = web_window_of(view)) page_filled(*web);
}

void start_reveal_limit(WebWindow& web) {
    if (web.reveal_limit != 0) return;
    web.reveal_limit = g_timeout_add(
        reveal_limit_ms,
        [](gpointer data) -> gboolean {
            auto& late = *static_cast<WebWindow*>(data);
            late.reveal_limit = 0;
            page_filled(late);
            return G_SOURCE_REMOVE;
        },
        &web);
}

// Every window learns when its page has filled, also one made hidden (the main window), which is shown later.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    if (web.filled || event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, root_filled, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_root_filled, nullptr);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    page_filled(*static_cast<WebWindow*>(data));
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    page_filled(*static_cast<WebWindow*>(data));
}

// Shows the window at once when its page has filled, else once it has, or at the time limit from the first ask.
void show_once_drawn(WebWindow& web) {
    if (web.filled) {
        reveal(web);
        return;
    }
    web.awaiting_page = true;
    start_reveal_limit(web);
}

// ---- window events ----

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto& web = *static_cast<WebWindow*>(data);
    return web.shell->on_close_request(GTK_WINDOW(widget)) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* web = static_cast<WebWindow*>(data);
    if (web->pending_leave != 0) g_source_remove(web->pending_leave);
    if (web->reveal_limit != 0) g_source_remove(web->reveal_limit);
    g_object_set_data(G_OBJECT(web->view), web_window_key, nullptr);
    web->shell->forget_window(web->label);
    delete web;
}

}  // namespace

std::string interface_address(std::string_view page) {
    return fmt::format("{}{}", interface_prefix, page);
}

bool is_interface_address(std::string_view address) {
    return address.starts_with(interface_prefix);
}

DesktopShell::DesktopShell(app::commands::CommandContext& commands, PageWatcher watch_page)
    : commands_(commands), watch_page_(std::move(watch_page)) {
    register_interface_scheme();
}

GtkWindow* DesktopShell::create_window(const app::WindowConfig& config, std::string page,
                                       std::optional<app::LogicalPosition> position) {
    if (window(config.label) != nullptr) return nullptr;
    auto* web = new WebWindow{.shell = this, .label = std::string(config.label), .file_drop = config.file_drop};

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    web->window = GTK_WINDOW(window);
    const std::string title(config.title);
    gtk_window_set_title(web->window, title.c_str());
    gtk_window_set_default_size(web->window, config.size.width, config.size.height);
    // A window that GTK itself makes unresizable takes its content's natural size, so a fixed size is held by
    // equal minimum and maximum sizes instead.
    GdkGeometry limits{};
    if (!config.resizable) {
        limits.min_width = limits.max_width = config.size.width;
        limits.min_height = limits.max_height = config.size.height;
        gtk_window_set_geometry_hints(web->window, nullptr, &limits,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    } else if (config.min_size.width > 0 && config.min_size.height > 0) {
        limits.min_width = config.min_size.width;
        limits.min_height = config.min_size.height;
        gtk_window_set_geometry_hints(web->window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(web->window, config.decorations);
    gtk_window_set_deletable(web->window, config.closable);
    gtk_window_set_keep_above(web->window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(web->window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(web->window, config.skip_taskbar);
    gtk_window_set_accept_focus(web->window, config.focus);
    gtk_window_set_focus_on_map(web->window, config.focus);
    if (position) {
        gtk_window_move(web->window, static_cast<int>(std::lround(position->x)),
                        static_cast<int>(std::lround(position->y)));
    } else if (config.centred) {
        gtk_window_set_position(web->window, GTK_WIN_POS_CENTER);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "core", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::core", G_CALLBACK(on_core_message), web);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                              webkit_web_context_get_default(), nullptr));
    g_object_unref(content);
    web->view = WEBKIT_WEB_VIEW(view);
    g_object_set_data(G_OBJECT(view), web_window_key, web);
    // The interface is a few cards of text that software drawing paints in no time; composited drawing would
    // keep a GL renderer busy and resident (in software on machines without a GPU) for nothing.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!config.focus) gtk_widget_set_can_focus(view, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), web);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), web);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), web);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), web);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), web);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), web);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), web);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), web);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), web);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), web);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), web);
    windows_.emplace(web->label, web->window);

    if (watch_page_) watch_page_(web->label, web->view);
    if (config.visible) show_once_drawn(*web);
    const std::string address = interface_address(page);
    webkit_web_view_load_uri(web->view, address.c_str());
    return web->window;
}

GtkWindow* DesktopShell::window(std::string_view label) const {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

void DesktopShell::forget_window(std::string_view label) {
    const auto found = windows_.find(label);
    if (found != windows_.end()) windows_.erase(found);
}

void DesktopShell::show_main_window() {
    GtkWindow* main = window(app::main_window_config.label);
    if (main == nullptr) return;
    // Until its page has filled for the first time, the window waits for it as a window shown when made does:
    // shown at start, it would show an empty grey frame, then a white one, for as long as the web process
    // takes to start and draw.
    auto* web = web_window_of(G_OBJECT(gtk_bin_get_child(GTK_BIN(main))));
    if (web == nullptr) return;
    web->bring_forward = true;
    show_once_drawn(*web);
}

bool DesktopShell::on_close_request(GtkWindow* closing) {
    if (closing != window(app::main_window_config.label)) return false;
    gtk_widget_hide(GTK_WIDGET(closing));
    return true;
}

}  // namespace brivel::shell
