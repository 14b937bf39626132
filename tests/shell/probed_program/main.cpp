// The program as the shell tests run it: the shipped program with the page probe, which lets a test read what
// each window's page shows and run code in it. The shipped program is built without it.
#include "page_probe.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    return brivel::shell::run(argc, argv, brivel::shell::ShellExtras{.watch_page = brivel::shell::watch_page});
}
