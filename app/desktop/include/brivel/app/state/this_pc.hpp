// The name this PC goes by towards others.
#pragma once

#include <string>
#include <string_view>

namespace brivel::app {

inline constexpr std::string_view unnamed_pc_text = "This PC";

// The computer's name (the "COMPUTERNAME" variable when it is set and valid UTF-8, even when empty, else the
// system's host name), or "This PC" when there is none.
std::string this_pc_name();

}  // namespace brivel::app
