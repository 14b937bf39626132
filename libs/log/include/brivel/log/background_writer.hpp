// The background log writer: the threads that log format their records and put the lines in a bounded queue;
// one writer thread takes them out in the order they were queued and hands them to a line writer (the daily
// log file). A record that finds the queue full is dropped, so logging never waits for the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "brivel/log/line_writer.hpp"
#include "brivel/log/log.hpp"

namespace brivel::log {

// The most records the queue holds; one more is dropped.
inline constexpr std::size_t log_queue_capacity = 128'000;

// How long shutting the writer down may take: at most `room_wait` for room in the queue to post the shut-down
// request, then at most `finish_wait` for the writer to write what was queued before the request.
struct ShutdownLimits {
    std::chrono::milliseconds room_wait{100};
    std::chrono::milliseconds finish_wait{1000};
};

class BackgroundWriter final : public Sink {
public:
    // Starts the writer thread.
    explicit BackgroundWriter(std::unique_ptr<LineWriter> writer, std::size_t capacity = log_queue_capacity);
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    // A writer thread that has not finished is left to run on its own.
    ~BackgroundWriter() override;

    // Formats the record on the calling thread and queues the line; drops it when the queue is full or the
    // writer is shutting down. Never waits for the writer thread.
    void write(Record record) override;
    void flush(std::chrono::milliseconds limit) override;

    // Posts the shut-down request and waits for the writer within `limits`. Records written after the request
    // are dropped. When the request found no room, the writer goes on as before. True when the writer
    // finished in time. Called once, by the owner.
    bool shut_down(ShutdownLimits limits = {});

    // How many records were dropped so far.
    std::uint64_t dropped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The handle that keeps the background writer alive; releasing it shuts the writer down within its limits.
// Start-up holds it for as long as it runs.
class LogWriterGuard {
public:
    LogWriterGuard() = default;
    explicit LogWriterGuard(std::shared_ptr<BackgroundWriter> writer, ShutdownLimits limits = {})
        : writer_(std::move(writer)), limits_(limits) {}
    LogWriterGuard(LogWriterGuard&& other) noexcept = default;
    LogWriterGuard& operator=(LogWriterGuard&& other) noexcept {
        if (this != &other) {
            release();
            writer_ = std::move(other.writer_);
            limits_ = other.limits_;
        }
        return *this;
    }
    LogWriterGuard(const LogWriterGuard&) = delete;
    LogWriterGuard& operator=(const LogWriterGuard&) = delete;
    ~LogWriterGuard() { release(); }

    void release() {
        if (auto writer = std::move(writer_)) writer->shut_down(limits_);
    }

    const std::shared_ptr<BackgroundWriter>& writer() const { return writer_; }

private:
    std::shared_ptr<BackgroundWriter> writer_;
    ShutdownLimits limits_;
};

}  // namespace brivel::log
