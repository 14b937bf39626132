/*
 * Runs a watcher thread that sleeps on a condition variable until a phase begins, then until that
 * phase's deadline. It calls fail if the deadline passes before end clears the phase. begin and
 * end change the phase under the mutex and wake the thread, so a new deadline takes effect at
 * once. fail reports once, runs the registered clean-ups and exits, and the destructor sets
 * stopping_ and joins the thread.
 */
#include "phase_watch.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace brivel::bench {

namespace {

// One failure reports; any other thread that fails meanwhile waits for it to end the process.
std::atomic<bool> failing{false};

}  // namespace

// thread_ is declared last, so every other member is built before the thread starts reading them.
PhaseWatch::PhaseWatch(std::string program) : program_(std::move(program)), thread_([this] { watch(); }) {}

PhaseWatch::~PhaseWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PhaseWatch::on_failure(std::function<void()> cleanup) {
    std::lock_guard lock(mutex_);
    cleanups_.push_back(std::move(cleanup));
}

void PhaseWatch::begin(std::string name, Clock::duration limit, std::function<std::string()> waiting_for) {
    {
        std::lock_guard lock(mutex_);
        phase_ = std::move(name);
        limit_ = limit;
        deadline_ = Clock::now() + limit;
        waiting_for_ = std::move(waiting_for);
    }
    changed_.notify_all();
}

void PhaseWatch::end() {
    {
        std::lock_guard lock(mutex_);
        phase_.clear();
        waiting_for_ = nullptr;
    }
    changed_.notify_all();
}

void PhaseWatch::fail(std::string_view text) {
    // exchange returns the old value, so only the first caller goes on; any later caller pauses
    // until the process exits.
    if (failing.exchange(true)) {
        for (;;) ::pause();
    }
    std::fflush(stdout);
    std::vector<std::function<void()>> cleanups;
    std::string phase;
    {
        std::lock_guard lock(mutex_);
        // The clean-ups and the phase are copied so that the report and the clean-ups run without
        // the mutex held.
        cleanups = cleanups_;
        phase = phase_;
    }
    if (phase.empty()) {
        fmt::print(stderr, "{}: {}\n", program_, text);
    } else {
        fmt::print(stderr, "{}: {}: {}\n", program_, phase, text);
    }
    for (auto& cleanup : cleanups) cleanup();
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, so the watcher thread and other live objects
    // are never torn down while the process ends.
    std::_Exit(1);
}

void PhaseWatch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (phase_.empty()) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        // The phase overran: what it waits for is asked before the report, outside the lock.
        std::string text = fmt::format("did not end within {:.0f} s", std::chrono::duration<double>(limit_).count());
        auto waiting_for = waiting_for_;
        lock.unlock();
        if (waiting_for) text += "; waiting for " + waiting_for();
        fail(text);
    }
}

}  // namespace brivel::bench
