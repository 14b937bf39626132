#include "ready_wait.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace brivel::test {
namespace {

// The same table as the page tests' reader: the scripts and CMake refuse the same texts.
TEST(WaitScale, TakesAWholeNumberFrom1To100AndEmptyAsUnset) {
    for (const auto& [text, scale] : std::initializer_list<std::pair<std::string_view, std::optional<int>>>{
             {"", 1},
             {"1", 1},
             {"7", 7},
             {"100", 100},
             {"abc", std::nullopt},
             {"-3", std::nullopt},
             {"+3", std::nullopt},
             {"0", std::nullopt},
             {"101", std::nullopt},
             {"1.5", std::nullopt},
             {" 2", std::nullopt},
             {"2x", std::nullopt},
             {"07", std::nullopt},
             {"99999999999", std::nullopt},
         }) {
        EXPECT_EQ(wait_scale_from(text), scale) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace brivel::test
