/*
 * When the probe variable names a folder, the web view's body text is read every half second. It
 * is written to <label>.txt there through a ".new" file that is renamed over it. The probe holds
 * only a weak reference to the view, so it stops and frees itself once the view is gone.
 */
#include "page_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brivel::shell {
namespace {

struct Probe {
    GWeakRef view;
    std::filesystem::path file;
};

void write_text(GObject* source, GAsyncResult* result, gpointer data) {
    // Each evaluation owns its own copy of the path, freed here whether or not the script returned
    // a value.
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
    delete file;
}

gboolean probe_page(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&probe->view));
    if (view == nullptr) {
        g_weak_ref_clear(&probe->view);
        delete probe;
        return G_SOURCE_REMOVE;
    }
    static constexpr char script[] = "document.body ? document.body.innerText : ''";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, write_text,
                                        new std::filesystem::path(probe->file));
    // Drops the strong reference taken by g_weak_ref_get, so the probe never keeps the view alive.
    g_object_unref(view);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_page(const std::string& label, WebKitWebView* view) {
    const char* folder = std::getenv(page_probe_variable);
    if (folder == nullptr || *folder == '\0') return;
    auto* probe = new Probe{.view = {}, .file = std::filesystem::path(folder) / (label + ".txt")};
    g_weak_ref_init(&probe->view, view);
    g_timeout_add(500, probe_page, probe);
}

}  // namespace brivel::shell
