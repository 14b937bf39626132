// The names the page probe and the web process extension of the probed program share (see page_probe.hpp).
#pragma once

namespace brivel::shell {

inline constexpr const char* page_probe_variable = "BRIVEL_SHELL_PAGE_PROBE";
inline constexpr const char* stall_web_process_file = "stall-web-process";

}  // namespace brivel::shell
