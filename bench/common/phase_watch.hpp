// Keeps a benchmark from waiting for ever: each phase of it gets a deadline, and a phase that has not ended by
// then ends the whole run with the phase's name and what it still waited for. The same way out serves a
// benchmark that meets an answer it did not expect: its text is reported and the run ends at once, whichever
// thread met it, so that no other part of the run keeps waiting for what will never come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brivel::bench {

class PhaseWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `program` starts every line the watch writes.
    explicit PhaseWatch(std::string program);
    PhaseWatch(const PhaseWatch&) = delete;
    PhaseWatch& operator=(const PhaseWatch&) = delete;
    ~PhaseWatch();

    // Runs `cleanup` before a failed run ends (stopping the processes the benchmark started, for instance).
    void on_failure(std::function<void()> cleanup);
    // The phase `name` must end within `limit`. `waiting_for`, called from the watch's own thread, tells what
    // the phase still waits for when it does not.
    void begin(std::string name, Clock::duration limit, std::function<std::string()> waiting_for = {});
    // The phase ended; the next one may begin.
    void end();
    // Writes "<program>: <phase>: <text>" (without a phase between phases) to standard error, runs the
    // clean-ups and ends the process with status 1.
    // Safe from any thread; a second failure meanwhile waits for the first to end the process.
    [[noreturn]] void fail(std::string_view text);

private:
    void watch();

    const std::string program_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string phase_;  // empty between phases
    Clock::duration limit_{};
    Clock::time_point deadline_;
    std::function<std::string()> waiting_for_;
    std::vector<std::function<void()>> cleanups_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace brivel::bench
