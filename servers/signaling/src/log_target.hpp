// The signaling server's log target, shared by the files that write under it.
#pragma once

#include <string_view>

namespace brivel::signaling_server {

inline constexpr std::string_view log_target = "brivel_signaling";

}  // namespace brivel::signaling_server
