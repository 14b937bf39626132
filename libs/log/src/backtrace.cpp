/*
 * Captures the calling thread's stack as StackFrame values and renders them as text for the panic
 * log. With libbacktrace, the debug information gives each frame's function, file and line, and
 * the symbol table supplies the name when that is missing. Otherwise execinfo gives addresses and
 * names parsed from backtrace_symbols, with no files. Names go through the C++ ABI demangler, and
 * files are trimmed to project paths by source_relative.
 */
#include "brivel/log/backtrace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#if BRIVEL_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

namespace brivel::log {
namespace {

constexpr int max_frames = 128;

std::string demangled(const char* name) {
    if (name == nullptr) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    // A name the demangler rejects (status not 0), such as a plain C symbol, is kept as given.
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

#if BRIVEL_HAVE_LIBBACKTRACE

void ignore_error(void*, const char*, int) {}

// Reads the program's debug information on first use; kept for the life of the process.
backtrace_state* shared_state() {
    // Created once through the function-local static, with threading enabled; a null result makes
    // capture_stack return no frames.
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    return state;
}

struct Capture {
    std::vector<std::uintptr_t> addresses;
    std::vector<StackFrame> frames;
};

int collect_address(void* data, std::uintptr_t address) {
    auto& addresses = static_cast<Capture*>(data)->addresses;
    // An address of all ones is not collected; returning 1 stops the walk once max_frames
    // addresses are held.
    if (address != static_cast<std::uintptr_t>(-1)) addresses.push_back(address);
    return addresses.size() >= max_frames ? 1 : 0;
}

int collect_line_info(void* data, std::uintptr_t address, const char* file, int line, const char* function) {
    auto& frames = static_cast<Capture*>(data)->frames;
    frames.push_back(
        StackFrame{address, demangled(function), file ? std::string(source_relative(file)) : "", file ? line : 0});
    return 0;
}

void collect_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    auto& frames = static_cast<Capture*>(data)->frames;
    // Names the frame just added for this address, which got no function from the debug
    // information.
    if (name != nullptr && !frames.empty()) frames.back().function = demangled(name);
}

#endif

}  // namespace

std::string_view source_relative(std::string_view file) {
    constexpr std::string_view root = BRIVEL_SOURCE_ROOT;
    if (file.starts_with(root)) file.remove_prefix(root.size());
    // A compiler cache hands the compiler paths relative to the build folder ("../libs/..."), so that one
    // cache serves every checkout; what follows the leading steps up is the path in the project.
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
    // Example: "../../libs/log/src/log.cpp" loses both leading steps and becomes
    // "libs/log/src/log.cpp".
    return file;
}

#if BRIVEL_HAVE_LIBBACKTRACE

// noinline keeps this function as a real frame, and the skip count of 1 leaves exactly that frame
// out, so frame 0 is the caller.
__attribute__((noinline)) std::vector<StackFrame> capture_stack() {
    backtrace_state* state = shared_state();
    Capture capture;
    if (state == nullptr) return {};
    backtrace_simple(state, 1, collect_address, ignore_error, &capture);
    for (const auto address : capture.addresses) {
        const auto before = capture.frames.size();
        backtrace_pcinfo(state, address, collect_line_info, ignore_error, &capture);
        // With no line information at all, a frame holding only the address keeps every captured
        // address in the result.
        if (capture.frames.size() == before) capture.frames.push_back(StackFrame{address, {}, {}, 0});
        if (capture.frames.back().function.empty()) {
            backtrace_syminfo(state, address, collect_symbol, ignore_error, &capture);
        }
    }
    return std::move(capture.frames);
}

#else

__attribute__((noinline)) std::vector<StackFrame> capture_stack() {
    void* addresses[max_frames + 1];
    // One slot more than max_frames, because the loop skips entry 0, which is this function's own
    // frame.
    const int count = ::backtrace(addresses, max_frames + 1);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
    std::vector<StackFrame> frames;
    for (int i = 1; i < count; ++i) {
        StackFrame frame;
        frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        if (symbols) {
            // "program(_ZN6brivel3appEv+0x1c) [0x5561d0a4b1c2]"
            const std::string_view entry = symbols.get()[i];
            const auto open = entry.find('(');
            const auto end = entry.find_first_of("+)", open);
            // end > open + 1 leaves out entries with nothing before the offset, such as
            // "program(+0x1c)"; their function stays empty and they print as an address.
            if (open != std::string_view::npos && end != std::string_view::npos && end > open + 1) {
                frame.function = demangled(std::string(entry.substr(open + 1, end - open - 1)).c_str());
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

#endif

// Frames are numbered from 0, right-aligned to four columns. A frame without a function shows its
// address in hex, and a frame with a file adds an indented "at file:line" line, e.g. "   0:
// brivel::f()" followed by "             at libs/a.cpp:12".
std::string backtrace_text(const std::vector<StackFrame>& frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (i > 0) text.push_back('\n');
        if (frame.function.empty()) {
            text += fmt::format("{:>4}: {:#x}", i, frame.address);
        } else {
            text += fmt::format("{:>4}: {}", i, frame.function);
        }
        if (!frame.file.empty()) text += fmt::format("\n             at {}:{}", frame.file, frame.line);
    }
    return text;
}

}  // namespace brivel::log
