// Work handed to the GTK main thread from the run time's threads: GTK and WebKit may only be touched there.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace brivel::shell {

// Runs `work` on the GTK main thread, later, even when called from that thread.
void post_to_gtk(std::function<void()> work);

// Runs `work` on the GTK main thread and waits for its result. Never call it from the GTK thread.
template <typename F>
auto call_on_gtk(F work) -> std::invoke_result_t<F> {
    using Result = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    post_to_gtk([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return future.get();
}

}  // namespace brivel::shell
