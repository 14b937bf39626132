// The program's start-up: logging, the single copy per data directory, the state, start at sign-in, then the
// desktop shell, whose event loop runs until the tray's quit item ends the process.
#pragma once

#include "desktop_shell.hpp"

namespace brivel::shell {

// What a build of the program adds to the shell; the shipped program adds nothing.
struct ShellExtras {
    PageWatcher watch_page;
};

// Returns only when another copy runs on the same data directory (0), or when logging cannot start (non-zero).
// A fatal error later is thrown, logged as a panic by the panic hook, and ends the process.
int run(int argc, char** argv, ShellExtras extras = {});

}  // namespace brivel::shell
