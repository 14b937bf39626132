// Brivel Ruzuror Client: the program a person starts.
#include "run.hpp"

int main(int argc, char** argv) {
    return brivel::shell::run(argc, argv);
}
