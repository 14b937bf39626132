// A web process extension for the shell tests: a web process that starts while the page probe's folder holds
// "stall-web-process" stalls before it loads anything, as one starved of memory or stopped in a debugger does,
// and stays so until the program that started it has ended.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <webkit2/webkit-web-extension.h>

#include "probe_names.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    const char* folder = std::getenv(brivel::shell::page_probe_variable);
    if (folder == nullptr || *folder == '\0') return;
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::path(folder) / brivel::shell::stall_web_process_file, ignored)) {
        return;
    }
    const pid_t program = getppid();
    while (getppid() == program) usleep(100'000);
    _exit(0);
}
