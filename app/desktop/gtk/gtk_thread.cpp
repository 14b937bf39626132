/*
 * Queues work as a one-shot idle callback on the GTK main loop.
 */
#include "gtk_thread.hpp"

#include <glib.h>

namespace brivel::shell {

void post_to_gtk(std::function<void()> work) {
    // Freed by the destroy notify once the source is removed.
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace brivel::shell
