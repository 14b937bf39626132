#include "brivel/platform/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brivel::platform {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace brivel::platform
