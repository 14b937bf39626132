// How long a test waits for something to become ready: a server or program saying that it listens, a page
// showing its text, a copy or a process ending, a line arriving. Such a wait only bounds how long a test that
// has already gone wrong hangs, so its base is generous, and it grows here, in one place: by the build's factor
// (BRIVEL_TEST_WAIT_FACTOR, larger in the sanitizer builds, which run everything several times slower) and by
// the environment's BRIVEL_TEST_WAIT_SCALE, a whole number for a machine slower or busier than usual.
// Limits that are themselves the behaviour under test (a time the program must keep) never go through here.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#ifndef BRIVEL_TEST_WAIT_FACTOR
#define BRIVEL_TEST_WAIT_FACTOR 1
#endif

namespace brivel::test {

// The scale that BRIVEL_TEST_WAIT_SCALE's `text` asks for: 1 when it is empty, else a whole number from 1 to 100
// written without a sign or leading zeros; nothing for any other text. The scripts, CMake and the page tests read
// it by the same rule.
inline std::optional<int> wait_scale_from(std::string_view text) {
    if (text.empty()) return 1;
    int asked = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), asked);
    if (text.front() == '0' || error != std::errc{} || end != text.data() + text.size() || asked < 1 || asked > 100) {
        return std::nullopt;
    }
    return asked;
}

// The build's factor times BRIVEL_TEST_WAIT_SCALE (1 when unset or empty); a scale it does not take ends the test
// program at once, rather than letting it run with limits nobody asked for.
inline int ready_wait_scale() {
    static const int scale = [] {
        const char* text = std::getenv("BRIVEL_TEST_WAIT_SCALE");
        const auto asked = wait_scale_from(text == nullptr ? std::string_view() : std::string_view(text));
        if (!asked) {
            std::fprintf(stderr, "BRIVEL_TEST_WAIT_SCALE must be a whole number from 1 to 100, not \"%s\"\n", text);
            std::abort();
        }
        return BRIVEL_TEST_WAIT_FACTOR * *asked;
    }();
    return scale;
}

// The limit for a wait whose base, on this machine and build, is `base`.
template <typename Rep, typename Period>
std::chrono::milliseconds ready_limit(std::chrono::duration<Rep, Period> base) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base) * ready_wait_scale();
}

}  // namespace brivel::test
