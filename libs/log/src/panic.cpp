/*
 * Builds and logs panic events, and installs the terminate handler for exceptions that escape the
 * main thread. Each path gathers a location, the exception's text when it has one, and a stack,
 * then emits one ERROR record through emit_panic. Exceptions escaping tasks and threads take their
 * location from the source_location of the code that started them. A terminate call instead finds
 * the throw site in the captured stack, then flushes the log and aborts.
 */
#include "brivel/log/panic.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "brivel/log/backtrace.hpp"
#include "brivel/log/log.hpp"

namespace brivel::log {
namespace {

// How long a panic that ends the process waits for the log to be written out.
constexpr std::chrono::milliseconds final_flush_limit{1000};

bool is_throw_machinery(std::string_view function) {
    return function == "__cxa_throw" || function == "__cxa_rethrow" || function == "std::terminate()" ||
           function.starts_with("std::rethrow_exception");
}

// Where the exception behind a terminate call was thrown: the first frame with a known file below the
// innermost throwing (or terminating) frame.
std::string throw_location(const std::vector<StackFrame>& frames) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // start ends just after the last throw or terminate frame in the list. E.g. frames
        // [on_terminate, std::terminate(), __cxa_throw, f at a.cpp:10] give start 3 and the
        // location "a.cpp:10".
        if (is_throw_machinery(frames[i].function)) start = i + 1;
    }
    for (std::size_t i = start; i < frames.size(); ++i) {
        if (!frames[i].file.empty()) return fmt::format("{}:{}", frames[i].file, frames[i].line);
    }
    return std::string(unknown_location);
}

void emit_panic(std::string_view location, std::optional<std::string_view> text, const std::vector<StackFrame>& stack) {
    error(panic_target, panic_message,
          {shown("info", panic_report(location, text)), shown("backtrace", backtrace_text(stack))});
}

// Per thread: a terminate raised again on this thread while its panic is being logged goes
// straight to abort instead of logging again.
thread_local bool terminating = false;

[[noreturn]] void on_terminate() noexcept {
    if (!terminating) {
        terminating = true;
        try {
            const auto stack = capture_stack();
            // Inside a terminate handler this is the exception that went uncaught, or null when
            // terminate was called directly.
            const auto failure = std::current_exception();
            const auto text = failure ? panic_text(failure) : std::string(terminate_without_exception_text);
            emit_panic(throw_location(stack), text, stack);
            // The flush is bounded, so a writer that does not finish cannot keep the process from
            // aborting.
            flush(final_flush_limit);
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", source_relative(where.file_name()), where.line(), where.column());
}

std::string panic_report(std::string_view location, std::optional<std::string_view> text) {
    std::string report = fmt::format("panicked at {}", location);
    if (text) {
        report += ":\n";
        report += *text;
    }
    return report;
}

std::optional<std::string> panic_text(std::exception_ptr failure) {
    if (!failure) return std::nullopt;
    try {
        // Rethrowing is how the type behind an exception_ptr is tested.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        // A null C string falls through to nullopt, like an exception of any other type.
        if (text != nullptr) return std::string(text);
    } catch (...) {
    }
    return std::nullopt;
}

void log_panic(std::string_view location, std::optional<std::string_view> text) noexcept {
    try {
        emit_panic(location, text, capture_stack());
    } catch (...) {
    }
}

void log_escaped_exception(const std::source_location& where, std::exception_ptr failure) noexcept {
    try {
        const auto text = panic_text(failure);
        // The stack is the catching thread's at the time of logging, not the throw site's, which
        // is why the location comes from where.
        emit_panic(location_text(where), text, capture_stack());
    } catch (...) {
    }
}

void install_panic_hook() {
    // The previous handler returned by set_terminate is discarded.
    std::set_terminate(on_terminate);
}

}  // namespace brivel::log
