// Panics: an exception that escapes a task, a thread or the main thread. Each is logged as one ERROR event of
// the target `brivel_durezud_lib` with the message "panic" and the fields `info` ("panicked at " the location,
// then ":", a line feed and the exception's text when it has one) and `backtrace` (the panicking thread's
// stack). Tasks are spawned with `brivel::async::log_panics` (brivel/async/log_panics.hpp), threads with
// `start_thread`; the main thread is covered by `install_panic_hook`.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brivel::log {

inline constexpr std::string_view panic_target = "brivel_durezud_lib";
inline constexpr std::string_view panic_message = "panic";
// The location of a panic whose place in the source is not known.
inline constexpr std::string_view unknown_location = "<unknown>";
// The text of a terminate call that has no exception behind it.
inline constexpr std::string_view terminate_without_exception_text = "terminate called without an active exception";

// "file:line:column", the file relative to the source tree.
std::string location_text(const std::source_location& where);

// "panicked at {location}", followed by ":", a line feed and `text` when there is one.
std::string panic_report(std::string_view location, std::optional<std::string_view> text);

// The text an exception carries: what() of a std::exception, or a thrown std::string or C string. Nothing
// for any other exception.
std::optional<std::string> panic_text(std::exception_ptr failure);

// Logs the panic event with a backtrace of the calling thread. Never throws.
void log_panic(std::string_view location, std::optional<std::string_view> text) noexcept;

// Logs `failure`, which escaped code started at `where`, as a panic.
void log_escaped_exception(const std::source_location& where, std::exception_ptr failure) noexcept;

// Replaces the process's terminate handler; the previous one is dropped, so nothing is printed. An exception
// that escapes the main thread (or anything else that ends in std::terminate) is logged as a panic at the
// place it was thrown, when the stack shows it; then the log is written out, waiting at most a second, and
// the process aborts.
void install_panic_hook();

// Runs `body`. An exception escaping it is logged as a panic at `where` and goes no further. True when `body`
// returned normally.
template <typename F>
bool run_logging_panics(F&& body, std::source_location where = std::source_location::current()) noexcept {
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        log_escaped_exception(where, std::current_exception());
        return false;
    }
}

// A thread that runs `body`. An exception escaping `body` is logged as a panic and ends that thread only.
template <typename F>
std::thread start_thread(F body, std::source_location where = std::source_location::current()) {
    return std::thread([body = std::move(body), where]() mutable { run_logging_panics(body, where); });
}

}  // namespace brivel::log
