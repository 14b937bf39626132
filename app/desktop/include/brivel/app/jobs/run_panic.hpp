// A send run or a receive task that fails by an exception (a panic) instead of an error value: its job must
// still end, failed, with a text that says what happened, and the panic is logged once.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace brivel::app {

inline constexpr std::string_view task_panicked_text = "task panicked";

// "task panicked", then ": " and the exception's text when it carries one.
std::string run_panic_text(std::exception_ptr panic);

// Logs `panic`, which escaped the run started at `where`, as a panic (a cancellation is not one), and returns
// the text its job ends with.
std::string end_panicked_run(std::exception_ptr panic, std::source_location where = std::source_location::current());

}  // namespace brivel::app
