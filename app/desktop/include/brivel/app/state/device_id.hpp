// How a PC ID is shown: three groups of digits, "123 456 789".
#pragma once

#include <cstdint>
#include <string>

namespace brivel::app {

// The ID in decimal, zero-padded to 9 digits and split after the third and the sixth digit with one blank
// each; digits beyond the ninth stay in the last group ("123 456 7890").
std::string format_device_id(std::uint64_t id);

}  // namespace brivel::app
