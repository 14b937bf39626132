/*
 * Moves formatting and file writing of log records off the logging threads. write formats a line
 * on the caller's thread and queues it, and one writer thread drains the queue into the
 * LineWriter. flush and shut_down wait on counters that the writer advances. All queue state lives
 * in a shared State under one mutex, with condition variables for new work, freed room and
 * progress. shut_down queues a marker behind the pending lines, so everything accepted before it
 * is written before the thread ends.
 */
#include "brivel/log/background_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace brivel::log {

// Held by shared_ptr both here and in the writer thread's lambda, so it outlives the
// BackgroundWriter while the thread still runs.
struct BackgroundWriter::State {
    struct Entry {
        WallClock::time_point time;
        std::string text;
        bool shut_down = false;
    };

    State(std::unique_ptr<LineWriter> line_writer, std::size_t queue_capacity)
        : writer(std::move(line_writer)), capacity(queue_capacity) {}

    // The mutex is held only to pop an entry and to count it, never during the write, so callers
    // of write are not held up by a slow file.
    void run() {
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return !queue.empty(); });
                entry = std::move(queue.front());
                queue.pop_front();
            }
            // A slot was freed; this wakes a shut_down that is waiting for room to queue its
            // marker.
            room.notify_all();
            if (entry.shut_down) {
                std::lock_guard lock(mutex);
                finished = true;
                progress.notify_all();
                return;
            }
            writer->write(entry.time, entry.text);
            {
                std::lock_guard lock(mutex);
                ++written;
            }
            progress.notify_all();
        }
    }

    const std::unique_ptr<LineWriter> writer;  // used by the writer thread only
    const std::size_t capacity;

    mutable std::mutex mutex;
    std::condition_variable work;      // the queue is no longer empty
    std::condition_variable room;      // the queue has room again
    std::condition_variable progress;  // a record was written, or the writer finished
    std::deque<Entry> queue;
    bool closed = false;  // the shut-down request is queued: nothing more is accepted
    bool finished = false;
    std::uint64_t accepted = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineWriter> writer, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(writer), capacity)) {
    thread_ = std::thread([state = state_] { state->run(); });
}

BackgroundWriter::~BackgroundWriter() {
    // Detaching instead of joining keeps destruction from blocking on a writer that has not
    // finished; the thread keeps State alive through its own pointer.
    if (thread_.joinable()) thread_.detach();
}

void BackgroundWriter::write(Record record) {
    std::string text = format_line(record);
    text.push_back('\n');
    {
        std::lock_guard lock(state_->mutex);
        // A full queue or a closed writer drops the record and only counts it; dropped records
        // never raise accepted, so flush does not wait for them.
        if (state_->closed || state_->queue.size() >= state_->capacity) {
            ++state_->dropped;
            return;
        }
        state_->queue.push_back(State::Entry{record.time, std::move(text)});
        ++state_->accepted;
    }
    state_->work.notify_one();
}

void BackgroundWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // Only records accepted before this call are waited for. finished ends the wait early, since
    // nothing more will be written; e.g. with accepted 5 and written 3, flush waits for two more
    // lines.
    const auto target = state_->accepted;
    state_->progress.wait_for(lock, limit, [&] { return state_->written >= target || state_->finished; });
}

bool BackgroundWriter::shut_down(ShutdownLimits limits) {
    std::unique_lock lock(state_->mutex);
    if (!state_->closed) {
        const bool has_room =
            state_->room.wait_for(lock, limits.room_wait, [&] { return state_->queue.size() < state_->capacity; });
        // With no room within room_wait, closed stays false, so writes still go through and a
        // later call can try again.
        if (!has_room) return false;
        state_->queue.push_back(State::Entry{{}, {}, true});
        state_->closed = true;
        state_->work.notify_one();
    }
    const bool finished = state_->progress.wait_for(lock, limits.finish_wait, [&] { return state_->finished; });
    lock.unlock();
    // Joined only when the writer reported finishing; otherwise the thread is left to the
    // destructor to detach.
    if (finished && thread_.joinable()) thread_.join();
    return finished;
}

std::uint64_t BackgroundWriter::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

}  // namespace brivel::log
