// The log targets the signaling tasks and the connection write under.
#pragma once

#include <string_view>

namespace brivel::app {

inline constexpr std::string_view app_log_target = "brivel_durezud_lib";
inline constexpr std::string_view signaling_log_target = "brivel_durezud_lib::signaling";
inline constexpr std::string_view state_log_target = "brivel_durezud_lib::state";

}  // namespace brivel::app
