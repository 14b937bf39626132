/*
 * Mirrors each watched web view's page into files for tests. watch_page injects a recording script
 * at document start and starts a 500 ms GLib timeout. On each tick, probe_page asks the page for
 * its visible text and runs any waiting call body. Both answers arrive asynchronously in
 * write_text and write_call_result, which own and delete the heap path handed to them. The Probe
 * holds the view only weakly, so the timeout ends itself and frees the Probe once the view is
 * gone.
 */
#include "page_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brivel::shell {
namespace {

// Owned by the timeout source; the weak reference keeps the probe from holding the view alive.
struct Probe {
    GWeakRef view;
    // "<folder>/<label>.txt", also the base from which the call's file names are derived.
    std::filesystem::path file;
};

void write_text(GObject* source, GAsyncResult* result, gpointer data) {
    auto* file = static_cast<std::filesystem::path*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value != nullptr) {
        gchar* text = jsc_value_to_string(value);
        const auto temporary = std::filesystem::path(file->string() + ".new");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << (text != nullptr ? text : "");
        }
        std::error_code ignored;
        std::filesystem::rename(temporary, *file, ignored);
        g_free(text);
        g_object_unref(value);
    }
    // Allocated per evaluation in probe_page, so it is freed here even when the evaluation failed
    // and nothing was written.
    delete file;
}

void write_call_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* file = static_cast<std::filesystem::path*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    gchar* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
    const auto temporary = std::filesystem::path(file->string() + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // A failed call still leaves a result file holding the error's message, so a test waiting
        // for the file gets an answer.
        out << (text != nullptr ? text : (error != nullptr ? error->message : ""));
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, *file, ignored);
    g_free(text);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    delete file;
}

// Runs the body waiting in "<label>.call.js", if any, once.
void run_waiting_call(WebKitWebView* view, const std::filesystem::path& text_file) {
    // For "main.txt" this gives "main.call.js", and below "main.call.result".
    auto call_file = text_file;
    call_file.replace_extension(".call.js");
    std::ifstream in(call_file, std::ios::binary);
    if (!in) return;
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ignored;
    // Removed before the call is dispatched, so the next tick finds nothing and each body runs
    // once.
    std::filesystem::remove(call_file, ignored);
    auto result_file = text_file;
    result_file.replace_extension(".call.result");
    // The text runs as the body of an async function in the page, so a test's await and return
    // work; its value reaches write_call_result.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, write_call_result,
                                                   new std::filesystem::path(result_file));
}

gboolean probe_page(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    // Either a strong reference, dropped at the end of this tick, or null once the view has been
    // finalized.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&probe->view));
    if (view == nullptr) {
        g_weak_ref_clear(&probe->view);
        delete probe;
        return G_SOURCE_REMOVE;
    }
    static constexpr char script[] = "document.body ? document.body.innerText : ''";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, write_text,
                                        new std::filesystem::path(probe->file));
    run_waiting_call(view, probe->file);
    g_object_unref(view);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_page(const std::string& label, WebKitWebView* view) {
    const char* folder = std::getenv(page_probe_variable);
    // An unset or empty variable leaves the view untouched.
    if (folder == nullptr || *folder == '\0') return;
    // The web processes load the extension that stalls one when the test asks for it.
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), BRIVEL_PROBE_WEB_EXTENSIONS);
    // Violations of the page's security policy are kept where a call can read them.
    static constexpr char record_violations[] =
        "window.__brivelPolicyViolations = [];"
        "document.addEventListener('securitypolicyviolation', (e) =>"
        " window.__brivelPolicyViolations.push(e.violatedDirective + ' ' + e.blockedURI));"
        // When the page first became visible (its window mapped) and when the interface first filled its root
        // element, in the page's own clock.
        "const seen = window.__brivelSeen = {visibleAt: null, filledAt: null};"
        "const look = () => {"
        " if (seen.visibleAt === null && document.visibilityState === 'visible') seen.visibleAt = performance.now();"
        " const root = document.getElementById('root');"
        " if (seen.filledAt === null && root && root.childElementCount > 0) seen.filledAt = performance.now(); };"
        "look();"
        "document.addEventListener('visibilitychange', look);"
        "new MutationObserver(look).observe(document, {childList: true, subtree: true});";
    // Injected at document start into every frame, so the listeners exist before the page's own
    // scripts run.
    WebKitUserScript* script = webkit_user_script_new(record_violations, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    auto* probe = new Probe{.view = {}, .file = std::filesystem::path(folder) / (label + ".txt")};
    g_weak_ref_init(&probe->view, view);
    // Twice a second; the timeout keeps the probe until probe_page frees it.
    g_timeout_add(500, probe_page, probe);
}

}  // namespace brivel::shell
