#include <string>

#include <gtest/gtest.h>

#include "brivel/log/backtrace.hpp"

namespace brivel::log {
namespace {

// The places in panics and backtraces read the same whether the compiler saw absolute paths or, through a
// compiler cache, paths relative to the build folder.
TEST(SourceRelative, PathsInTheProjectLoseTheirRootOrTheirStepsUp) {
    const std::string root = BRIVEL_TEST_SOURCE_ROOT;
    struct Case {
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {root + "libs/log/src/panic.cpp", "libs/log/src/panic.cpp"},
        {"../libs/log/src/panic.cpp", "libs/log/src/panic.cpp"},
        {"../../tests/log/panic_test.cpp", "tests/log/panic_test.cpp"},
        {"./app/desktop/main.cpp", "app/desktop/main.cpp"},
        {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/stl_vector.h"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(source_relative(c.file), c.expected) << c.file;
}

}  // namespace
}  // namespace brivel::log
