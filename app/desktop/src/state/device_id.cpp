/*
 * Formats a device id as digit groups zero-padded to nine digits, so 1234567 becomes "001 234
 * 567". Longer ids keep their extra digits in the last group, so 1234567890 becomes "123 456
 * 7890".
 */
#include "brivel/app/state/device_id.hpp"

#include <fmt/format.h>

namespace brivel::app {

std::string format_device_id(std::uint64_t id) {
    const std::string digits = fmt::format("{:09}", id);
    return fmt::format("{} {} {}", digits.substr(0, 3), digits.substr(3, 3), digits.substr(6));
}

}  // namespace brivel::app
