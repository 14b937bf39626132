// The asynchronous run time as a few event loops, each run by one thread of its own. A task spawned on the
// executor that `TaskExecutors::next` gives keeps that loop: whatever it makes on its own executor (a QUIC
// endpoint, strands, timers) runs on the same thread, so the work of one transfer is not handed from thread to
// thread. Each such hand-over wakes a sleeping thread, and in a transfer of many small packets the wake-ups
// cost more than the work they hand over. The tasks are dealt out over the loops in turn, so together they use
// as many cores as there are loops.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brivel::async {

// The loops that tasks are spawned on, in turn. Copies share the turn; safe from any thread.
class TaskExecutors {
public:
    // Every task on one executor.
    template <typename Executor>
    requires(!std::same_as<Executor, TaskExecutors> &&
             std::constructible_from<boost::asio::any_io_executor, const Executor&>)
        TaskExecutors(const Executor& loop)  // NOLINT(google-explicit-constructor): one loop is the common case
        : TaskExecutors(std::vector<boost::asio::any_io_executor>{boost::asio::any_io_executor(loop)}) {}
    explicit TaskExecutors(std::vector<boost::asio::any_io_executor> loops);

    // The executor of the next task.
    [[nodiscard]] boost::asio::any_io_executor next() const;

private:
    struct Shared {
        std::vector<boost::asio::any_io_executor> loops;
        mutable std::atomic<std::size_t> turn{0};
    };
    std::shared_ptr<const Shared> shared_;
};

class RunLoops {
public:
    // How a loop's thread is made (the program's threads carry a crash stack and a log name).
    using ThreadMaker = std::function<std::thread(std::function<void()>)>;

    explicit RunLoops(std::size_t count);
    RunLoops(const RunLoops&) = delete;
    RunLoops& operator=(const RunLoops&) = delete;
    // Stops the loops and waits for their threads.
    ~RunLoops();

    // Runs each loop on a thread of its own.
    void start(const ThreadMaker& make_thread = [](std::function<void()> run) { return std::thread(std::move(run)); });
    // Stops the loops (what is still queued is dropped) and waits for their threads.
    void stop();

    [[nodiscard]] TaskExecutors executors() const;
    // The first loop, for work that belongs to no task in particular.
    [[nodiscard]] boost::asio::any_io_executor first() const;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
};

}  // namespace brivel::async
