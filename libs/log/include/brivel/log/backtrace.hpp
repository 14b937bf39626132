// The calling thread's stack as text, for the panic record: function names demangled, and the source file and
// line of each frame where the program's debug information tells them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::log {

struct StackFrame {
    std::uintptr_t address = 0;
    std::string function;  // empty when unknown
    std::string file;      // relative to the source tree when inside it; empty when unknown
    int line = 0;
};

// The frames of the calling thread, innermost first, starting with the caller of this function. An inlined
// call is a frame of its own.
std::vector<StackFrame> capture_stack();

// One entry per frame, "   2: brivel::app::run()", followed by "             at app/desktop/src/run.cpp:41"
// where the file is known; entries end in a line feed except the last.
std::string backtrace_text(const std::vector<StackFrame>& frames);

// `file` relative to the source tree the program was built from when it lies inside it, else unchanged.
std::string_view source_relative(std::string_view file);

}  // namespace brivel::log
