// The log targets of transport's parts, shared by the files that write under them.
#pragma once

#include <string_view>

namespace brivel::transport {

inline constexpr std::string_view relay_log_target = "transport::relay";
inline constexpr std::string_view nat_log_target = "transport::nat";
inline constexpr std::string_view connect_log_target = "transport::durezud";

}  // namespace brivel::transport
