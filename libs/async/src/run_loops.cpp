/*
 * Builds the event loops, each an io_context for one thread, kept running by a work guard until
 * stop. start hands each loop's run to a thread of the caller's making, and executors wraps the
 * loops' executors in a TaskExecutors that deals them out in turn.
 */
#include "brivel/async/run_loops.hpp"

#include <stdexcept>
#include <utility>

namespace brivel::async {

namespace asio = boost::asio;

TaskExecutors::TaskExecutors(std::vector<asio::any_io_executor> loops) {
    if (loops.empty()) throw std::invalid_argument("no loop to run tasks on");
    auto shared = std::make_shared<Shared>();
    shared->loops = std::move(loops);
    shared_ = std::move(shared);
}

asio::any_io_executor TaskExecutors::next() const {
    // Relaxed is enough because only the count matters: with 3 loops, turns 0, 1, 2, 3 give loops
    // 0, 1, 2, 0.
    const std::size_t turn = shared_->turn.fetch_add(1, std::memory_order_relaxed);
    return shared_->loops[turn % shared_->loops.size()];
}

RunLoops::RunLoops(std::size_t count) {
    if (count == 0) throw std::invalid_argument("no loop to run tasks on");
    for (std::size_t i = 0; i < count; ++i) {
        // Run by one thread only: work a loop posts to itself stays in that thread's own queue, with no wake-up.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        work_.emplace_back(loops_.back()->get_executor());
    }
}

RunLoops::~RunLoops() {
    stop();
}

void RunLoops::start(const ThreadMaker& make_thread) {
    if (!threads_.empty()) throw std::logic_error("the loops run already");
    for (auto& loop : loops_) threads_.push_back(make_thread([context = loop.get()] { context->run(); }));
}

void RunLoops::stop() {
    // Dropping the guards lets run return once nothing is left; stop then ends it even with work
    // queued.
    for (auto& work : work_) work.reset();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Cleared so a second stop, such as the destructor's after an explicit one, joins nothing.
    threads_.clear();
}

TaskExecutors RunLoops::executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& loop : loops_) executors.push_back(loop->get_executor());
    return TaskExecutors(std::move(executors));
}

asio::any_io_executor RunLoops::first() const {
    return loops_.front()->get_executor();
}

}  // namespace brivel::async
