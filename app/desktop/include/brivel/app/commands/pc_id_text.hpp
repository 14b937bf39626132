// PC IDs as the commands read them from typed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brivel::app::commands {

inline constexpr std::size_t pc_id_digits = 9;

// The ID in the text once every Unicode white-space character and "-" is dropped, when exactly nine ASCII
// digits remain ("123 456 789", "123-456-789", "000000042"); nothing otherwise.
std::optional<std::uint64_t> parse_pc_id(std::string_view text);

}  // namespace brivel::app::commands
