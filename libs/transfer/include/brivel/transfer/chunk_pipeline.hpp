// The writing and hashing of an incoming file's chunks beside the task that receives them. The task receives
// each frame straight into one of a fixed number of buffers and hands the buffer over; one thread writes the
// chunks at the end of the partial file while another feeds them into the file's digest, both in the order
// the chunks were handed over, and a buffer comes back once both are through with it. When every buffer is in
// flight the receiving task waits for one, so a session holds at most `buffers` frames whatever the disk's
// pace, and the sender is held back by the stream's flow control. A third thread flushes what was written to
// the disk every 64 MiB (`flush_step`) while the writing goes on, so the flush before a file is saved finds little
// left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brivel/transfer/receiving_file.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::transfer {

class ChunkPipeline {
public:
    // 32 frames of a 64 KiB chunk: 2 MiB in flight per session.
    static constexpr std::size_t default_buffers = 32;
    static constexpr std::size_t default_buffer_size = 64 * 1024 + 64;
    // What is written is flushed to the disk in the background each time this many more bytes were written.
    static constexpr std::uint64_t default_flush_step = 64 * 1024 * 1024;

    // The waits complete on `executor`. The threads start with the first file.
    ChunkPipeline(boost::asio::any_io_executor executor, std::size_t buffers = default_buffers,
                  std::size_t buffer_size = default_buffer_size, std::uint64_t flush_step = default_flush_step);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    // Whatever was handed over is still written, in order, before the threads end: the partial file keeps every
    // chunk that was accepted.
    ~ChunkPipeline();

    // A free buffer for the next frame; waits while every buffer is in flight.
    boost::asio::awaitable<transport::FrameBuffer> take_buffer();

    // The file that the next chunks belong to. The previous file must have been taken back by `finish_file`.
    void start_file(ReceivingFile file);
    // Hands over `buffer` with the chunk `data`, which lies in it, to be written at the end of the current file
    // and hashed. A buffer larger than the usual size is waited for at once (it is written before this returns
    // to the caller), so that frames of unusual size never pile up.
    boost::asio::awaitable<void> push(transport::FrameBuffer buffer, std::span<const std::uint8_t> data);
    // Waits until every chunk handed over is written and hashed and gives the file back, in the failed state
    // when a write failed (no later chunk was written then).
    boost::asio::awaitable<ReceivingFile> finish_file();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::size_t buffer_size_;
};

}  // namespace brivel::transfer
