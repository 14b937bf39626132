/*
 * Turns an exception caught from a job task into a status text: task_panicked_text, followed by ":
 * " and the exception text when panic_text finds one, logging the exception first unless it is a
 * cancellation.
 */
#include "brivel/app/jobs/run_panic.hpp"

#include <fmt/format.h>

#include "brivel/async/log_panics.hpp"
#include "brivel/log/panic.hpp"

namespace brivel::app {

std::string run_panic_text(std::exception_ptr panic) {
    const auto text = log::panic_text(panic);
    return text ? fmt::format("{}: {}", task_panicked_text, *text) : std::string(task_panicked_text);
}

std::string end_panicked_run(std::exception_ptr panic, std::source_location where) {
    if (!async::is_cancellation(panic)) log::log_escaped_exception(where, panic);
    return run_panic_text(panic);
}

}  // namespace brivel::app
