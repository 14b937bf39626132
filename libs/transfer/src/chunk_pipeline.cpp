#include "brivel/transfer/chunk_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivel::transfer {

namespace asio = boost::asio;
using transport::FrameBuffer;

namespace {

using FreeBuffers = asio::experimental::concurrent_channel<void(boost::system::error_code, FrameBuffer)>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum Stage : std::size_t { writing = 0, hashing = 1, stages = 2 };

}  // namespace

struct ChunkPipeline::Shared {
    Shared(const asio::any_io_executor& executor, std::size_t buffers, std::size_t size, std::uint64_t flush_every)
        : free(executor, buffers),
          drained(executor, 1),
          buffer_size(size),
          wake_batch(std::clamp<std::size_t>(buffers / 8, 1, 4)),
          flush_step(flush_every) {}

    // A chunk, or the mark that ends a file (no buffer).
    struct Item {
        FrameBuffer buffer;
        std::span<const std::uint8_t> data;
        bool mark = false;
    };

    void run(Stage stage);
    void add(Item item);
    void run_flusher();
    // After each write: asks for a flush once `flush_step` bytes were written since the last one. Under the lock.
    void count_written(std::size_t bytes);
    // At a mark: a flush asked for and not started is dropped, and one under way is waited for, so that the
    // file's descriptor is not flushed once the task has it back. The writer, under the lock.
    void settle_flush(std::unique_lock<std::mutex>& lock);

    FreeBuffers free;
    Signal drained;  // every item up to a file's end mark has passed both stages
    const std::size_t buffer_size;
    // A sleeping stage is woken once this many items wait for it (or a file's end mark, or the end): waking a
    // thread costs more than writing or hashing one chunk, so the stages take the chunks a few at a time. Well
    // below the number of buffers, so the receiving task never waits for a buffer that a sleeping stage holds.
    const std::size_t wake_batch;

    std::mutex mutex;
    std::array<std::condition_variable, stages> wake;
    std::array<bool, stages> sleeping{};
    // The items not yet through both stages, in order; their indexes count from the pipeline's start.
    std::deque<Item> items;
    std::uint64_t first = 0;  // the index of items.front()
    std::uint64_t end = 0;    // one past the last item's index
    std::array<std::uint64_t, stages> done{};
    bool stopping = false;
    // Set before the file's first item is added and taken after its end mark: the stages use their own parts
    // of it (the file and the digest) without the lock.
    std::optional<ReceivingFile> file;
    std::array<std::thread, stages> threads;

    // The data written is flushed to the disk in the background as the file grows: the flush a saved file
    // needs then finds little left to do (on a disk with a large write cache, flushing a whole gigabyte at the
    // end took longer than a third of the transfer), and the partial file keeps more of what came if the
    // program stops. The flushing has a thread and a descriptor of its own, so the writing never waits for it.
    const std::uint64_t flush_step;
    std::condition_variable flush_wake;
    std::condition_variable flush_idle;
    std::thread flusher;
    int flush_fd = -1;  // a duplicate of the current file's descriptor; -1 between files
    bool flush_wanted = false;
    bool flushing = false;
    int flush_error = 0;          // the first failed flush of the current file
    std::uint64_t unflushed = 0;  // bytes written since the last flush was asked for
};

void ChunkPipeline::Shared::run_flusher() {
    std::unique_lock lock(mutex);
    for (;;) {
        while (!flush_wanted && !stopping) flush_wake.wait(lock);
        if (stopping) return;
        flush_wanted = false;
        flushing = true;
        const int fd = flush_fd;
        lock.unlock();
        int error = 0;
        while (::fdatasync(fd) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        lock.lock();
        flushing = false;
        if (error != 0 && flush_error == 0) flush_error = error;
        flush_idle.notify_all();
    }
}

void ChunkPipeline::Shared::count_written(std::size_t bytes) {
    unflushed += bytes;
    if (unflushed < flush_step || flush_fd < 0) return;
    unflushed = 0;
    if (flushing || flush_wanted) return;  // the one under way takes these bytes too, or the next one will
    flush_wanted = true;
    flush_wake.notify_one();
}

void ChunkPipeline::Shared::settle_flush(std::unique_lock<std::mutex>& lock) {
    flush_wanted = false;
    while (flushing) flush_idle.wait(lock);
}

void ChunkPipeline::Shared::add(Item item) {
    std::array<bool, stages> woken{};
    {
        std::lock_guard lock(mutex);
        const bool mark = item.mark;
        items.push_back(std::move(item));
        ++end;
        for (std::size_t stage = 0; stage < stages; ++stage) {
            woken[stage] = sleeping[stage] && (mark || end - done[stage] >= wake_batch);
            if (woken[stage]) sleeping[stage] = false;
        }
    }
    for (std::size_t stage = 0; stage < stages; ++stage) {
        if (woken[stage]) wake[stage].notify_one();
    }
}

void ChunkPipeline::Shared::run(Stage stage) {
    std::vector<FrameBuffer> freed;
    std::unique_lock lock(mutex);
    for (;;) {
        while (done[stage] == end && !stopping) {
            sleeping[stage] = true;
            wake[stage].wait(lock);
        }
        sleeping[stage] = false;
        if (done[stage] == end) return;
        const Item& item = items[static_cast<std::size_t>(done[stage] - first)];
        lock.unlock();
        if (!item.mark) {
            if (stage == writing) {
                file->write_data(item.data);
            } else {
                file->hash_data(item.data);
            }
        }
        lock.lock();
        if (stage == writing) {
            if (item.mark) {
                settle_flush(lock);
            } else {
                count_written(item.data.size());
            }
        }
        ++done[stage];

        bool file_ended = false;
        while (!items.empty() && first < std::min(done[writing], done[hashing])) {
            if (items.front().mark) {
                file_ended = true;
            } else {
                freed.push_back(std::move(items.front().buffer));
            }
            items.pop_front();
            ++first;
        }
        if (freed.empty() && !file_ended) continue;
        lock.unlock();
        for (FrameBuffer& buffer : freed) {
            // A frame of unusual size does not keep its memory.
            if (buffer.capacity() > buffer_size) buffer = FrameBuffer(buffer_size);
            free.try_send(boost::system::error_code{}, std::move(buffer));
        }
        freed.clear();
        if (file_ended) drained.try_send(boost::system::error_code{});
        lock.lock();
    }
}

ChunkPipeline::ChunkPipeline(asio::any_io_executor executor, std::size_t buffers, std::size_t buffer_size,
                             std::uint64_t flush_step)
    : shared_(std::make_shared<Shared>(executor, buffers, buffer_size, flush_step)), buffer_size_(buffer_size) {
    for (std::size_t i = 0; i < buffers; ++i)
        shared_->free.try_send(boost::system::error_code{}, FrameBuffer(buffer_size));
}

ChunkPipeline::~ChunkPipeline() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->flush_wake.notify_one();
    for (std::size_t stage = 0; stage < stages; ++stage) {
        shared_->wake[stage].notify_one();
        if (shared_->threads[stage].joinable()) shared_->threads[stage].join();
    }
    if (shared_->flusher.joinable()) shared_->flusher.join();
    if (shared_->flush_fd >= 0) ::close(shared_->flush_fd);
}

asio::awaitable<FrameBuffer> ChunkPipeline::take_buffer() {
    std::optional<FrameBuffer> taken;
    shared_->free.try_receive([&taken](boost::system::error_code, FrameBuffer buffer) { taken = std::move(buffer); });
    if (taken) co_return std::move(*taken);
    co_return co_await shared_->free.async_receive(asio::use_awaitable);
}

void ChunkPipeline::start_file(ReceivingFile file) {
    if (!shared_->threads[writing].joinable()) {
        for (std::size_t stage = 0; stage < stages; ++stage) {
            shared_->threads[stage] =
                std::thread([shared = shared_.get(), stage] { shared->run(static_cast<Stage>(stage)); });
        }
        shared_->flusher = std::thread([shared = shared_.get()] { shared->run_flusher(); });
    }
    const int flush_fd = file.duplicate_descriptor();
    std::lock_guard lock(shared_->mutex);
    shared_->flush_fd = flush_fd;
    shared_->flush_error = 0;
    shared_->unflushed = 0;
    shared_->file.emplace(std::move(file));
}

asio::awaitable<void> ChunkPipeline::push(FrameBuffer buffer, std::span<const std::uint8_t> data) {
    const bool unusual = buffer.capacity() > buffer_size_;
    shared_->add(Shared::Item{std::move(buffer), data, false});
    if (!unusual) co_return;
    // Waiting for the file's end mark lets everything before it drain; the file stays where it is.
    shared_->add(Shared::Item{FrameBuffer(), {}, true});
    co_await shared_->drained.async_receive(asio::use_awaitable);
}

asio::awaitable<ReceivingFile> ChunkPipeline::finish_file() {
    shared_->add(Shared::Item{FrameBuffer(), {}, true});
    co_await shared_->drained.async_receive(asio::use_awaitable);
    std::lock_guard lock(shared_->mutex);
    // The writer waited for any flush under way when it passed the end mark.
    if (shared_->flush_fd >= 0) ::close(std::exchange(shared_->flush_fd, -1));
    ReceivingFile file = std::move(*shared_->file);
    shared_->file.reset();
    if (shared_->flush_error != 0 && !file.is_failed()) file.fail(shared_->flush_error);
    co_return file;
}

}  // namespace brivel::transfer
