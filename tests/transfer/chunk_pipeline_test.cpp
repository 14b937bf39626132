/*
 * Tests ChunkPipeline, which takes filled frame buffers from the receiving side, writes and hashes
 * their payloads away from the io_context, and hands back a ReceivingFile. Each test starts a file
 * with `start_file` on a freshly opened partial file. It then calls `take_buffer` and `push` for
 * every frame in order, and ends with `finish_file`. `finish_received_file` then checks the digest
 * from the plan and saves the result. The fixture owns one io_context kept alive by a work guard,
 * and `run` drives it until a coroutine completes. Completions posted from the pipeline's threads
 * are picked up the same way.
 */
#include "brivel/transfer/chunk_pipeline.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "scratch_folder.hpp"

namespace brivel::transfer {
namespace {

namespace asio = boost::asio;
using transport::FrameBuffer;

// Sizes below are multiples of this, so limits and damage fall at known chunk boundaries.
constexpr std::size_t chunk = 64 * 1024;

// Since 131 and 251 are coprime, the bytes repeat every 251 positions. 65536 mod 251 is 25, so
// swapped or dropped chunks change the contents. For example, i=1 with seed 1 gives 132.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    return bytes;
}

// Returns an empty vector when the file cannot be opened.
std::vector<std::uint8_t> contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plan for `data` whose partial file lies in the scratch folder.
IncomingFilePlan plan_for(const test::ScratchFolder& folder, const std::string& name,
                          std::span<const std::uint8_t> data) {
    // Offset 0 means no prefix is on disk yet. The digest is taken from `data` as given, so a
    // later change to it shows up as damage.
    IncomingFilePlan plan;
    plan.name = name;
    plan.relative_path = name;
    plan.partial_path = folder / (name + ".partial");
    plan.size = data.size();
    plan.offset = 0;
    plan.sha256 = sha256_of(data);
    return plan;
}

// The file back from the pipeline, in an optional: a spawned coroutine's result must be default-constructible.
asio::awaitable<std::optional<ReceivingFile>> finished(ChunkPipeline& pipeline) {
    co_return co_await pipeline.finish_file();
}

class ChunkPipelineTest : public ::testing::Test {
protected:
    // Runs `work` on the test's context until it is done.
    template <typename T>
    T run(asio::awaitable<T> work) {
        // There is no time limit: a pipeline that never completes hangs the test. Waits of 50 ms
        // let completions posted from other threads be noticed.
        auto done = asio::co_spawn(io, std::move(work), asio::use_future);
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return done.get();
    }

    // Hands `data` over in frames of `size` bytes, each behind a head of `head` bytes, as the receiving task does.
    asio::awaitable<void> hand_over(ChunkPipeline& pipeline, std::span<const std::uint8_t> data, std::size_t size,
                                    std::size_t head = 20) {
        // The last frame may be short. For example, 40*chunk+123 in chunk-sized frames gives 40
        // full frames and one of 123 bytes.
        for (std::size_t at = 0; at < data.size(); at += size) {
            const std::size_t length = std::min(size, data.size() - at);
            // This suspends while every buffer is in flight, so handing over is paced by the
            // writer.
            FrameBuffer buffer = co_await pipeline.take_buffer();
            auto room = buffer.resize_for_overwrite(head + length);
            std::memcpy(room.data() + head, data.data() + at, length);
            // Only the payload after the head is pushed. The head bytes are left as they were.
            co_await pipeline.push(std::move(buffer), room.subspan(head, length));
        }
    }

    // `finished` always returns an engaged optional, so dereferencing it here holds.
    ReceivingFile finish(ChunkPipeline& pipeline) { return std::move(*run(finished(pipeline))); }

    asio::io_context io;
    // The pipeline's threads complete the waits from outside: the context must not stop while none is due.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
    test::ScratchFolder folder;
};

// Four buffers for 41 chunks forces each buffer to be reused many times. The second file goes in
// 1000-byte frames: 65 of 1000 bytes and one of 536.
TEST_F(ChunkPipelineTest, FilesAreWrittenAndHashedInTheOrderTheirChunksWereHandedOver) {
    ChunkPipeline pipeline(io.get_executor(), 4);
    // More chunks than buffers, of several sizes, and one file after the other through the same pipeline.
    const std::vector<std::vector<std::uint8_t>> datas = {pattern(40 * chunk + 123, 1), pattern(chunk, 2),
                                                          pattern(7 * chunk - 1, 3)};
    for (std::size_t i = 0; i < datas.size(); ++i) {
        SCOPED_TRACE(i);
        const auto plan = plan_for(folder, "file" + std::to_string(i), datas[i]);
        // This must come before any buffer is taken or pushed for the file.
        pipeline.start_file(open_partial_and_hash_prefix(plan));
        run(hand_over(pipeline, datas[i], i == 1 ? 1000 : chunk));
        ReceivingFile file = finish(pipeline);
        ASSERT_FALSE(file.is_failed());
        // This yields the saved file's path only when the digest matches the plan.
        auto saved = finish_received_file(std::move(file), folder.path(), plan);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(contents(*saved), datas[i]);
    }
}

// A pool of two buffers, so a third taker has to wait.
TEST_F(ChunkPipelineTest, ATakerWaitsWhileEveryBufferIsInFlight) {
    ChunkPipeline pipeline(io.get_executor(), 2);
    const auto data = pattern(3 * chunk, 4);
    const auto plan = plan_for(folder, "held", data);
    pipeline.start_file(open_partial_and_hash_prefix(plan));

    FrameBuffer first = run(pipeline.take_buffer());
    FrameBuffer second = run(pipeline.take_buffer());
    std::optional<FrameBuffer> third;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { third = co_await pipeline.take_buffer(); }, asio::detached);
    // `poll` runs only handlers that are ready, so a taker still empty afterwards is parked, not
    // just slow.
    io.poll();
    EXPECT_FALSE(third) << "a third buffer while both are held";

    auto room = first.resize_for_overwrite(chunk);
    std::copy_n(data.begin(), chunk, room.begin());
    // Once this first chunk has been written, its buffer returns to the pool and the parked taker
    // resumes. The loop drives the context until then.
    run(pipeline.push(std::move(first), room));
    while (!third) io.run_one_for(std::chrono::milliseconds(50));

    for (std::size_t i = 1; i < 3; ++i) {
        // The buffers carry chunks 1 and 2, pushed in file order.
        FrameBuffer& buffer = i == 1 ? second : *third;
        auto piece = buffer.resize_for_overwrite(chunk);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * chunk), chunk, piece.begin());
        run(pipeline.push(std::move(buffer), piece));
    }
    auto saved = finish_received_file(finish(pipeline), folder.path(), plan);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(contents(*saved), data);
}

// Lowers the largest file this process may write; a write beyond it fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        // By default SIGXFSZ ends the process when the limit is passed. Ignoring it makes the
        // write fail with EFBIG instead. The destructor restores both settings.
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

TEST_F(ChunkPipelineTest, AWriteErrorInTheMiddleFailsTheFileWithItsTextAndNoLaterChunkIsWritten) {
    ChunkPipeline pipeline(io.get_executor(), 4);
    const auto data = pattern(20 * chunk, 5);
    const auto plan = plan_for(folder, "limited", data);
    pipeline.start_file(open_partial_and_hash_prefix(plan));
    // Starts as a failed file with empty text, only so it can be assigned inside the scope where
    // the limit holds.
    ReceivingFile file = ReceivingFile::failed("");
    {
        FileSizeLimit limit(5 * chunk);
        run(hand_over(pipeline, data, chunk));
        // Finishing inside the scope keeps every write under the lowered limit.
        file = finish(pipeline);
    }
    const std::string expected = cannot_write_text(platform::io_error_text(EFBIG));
    ASSERT_TRUE(file.is_failed());
    EXPECT_EQ(*file.failure(), expected);
    // Exactly five chunks reach the disk: the failing write and the ones after it add nothing.
    EXPECT_EQ(contents(plan.partial_path), std::vector<std::uint8_t>(data.begin(), data.begin() + 5 * chunk));
    auto saved = finish_received_file(std::move(file), folder.path(), plan);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), expected);
}

TEST_F(ChunkPipelineTest, DataThatDiffersFromTheAnnouncedDigestArrivesDamaged) {
    ChunkPipeline pipeline(io.get_executor(), 4);
    auto data = pattern(10 * chunk, 6);
    const auto plan = plan_for(folder, "damaged", data);
    // This flips a bit at byte 393233, after the digest was taken from the unchanged data.
    data[6 * chunk + 17] ^= 0x40;  // one bit in the middle changes on the way
    pipeline.start_file(open_partial_and_hash_prefix(plan));
    run(hand_over(pipeline, data, chunk));
    auto saved = finish_received_file(finish(pipeline), folder.path(), plan);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), arrived_damaged_text);
    // A damaged file's partial is removed, not left behind.
    EXPECT_FALSE(std::filesystem::exists(plan.partial_path));
}

TEST_F(ChunkPipelineTest, EndingInTheMiddleStillWritesEveryChunkHandedOverInOrder) {
    const auto data = pattern(30 * chunk, 7);
    const auto plan = plan_for(folder, "ended", data);
    // Declared outside the scope so that it can be checked after both pipelines are gone.
    std::optional<FrameBuffer> never;
    {
        // Thirty buffers let all 12 chunks be in flight at once. Destroying the pipeline at the
        // end of the scope must still write them.
        ChunkPipeline pipeline(io.get_executor(), 30);
        pipeline.start_file(open_partial_and_hash_prefix(plan));
        run(hand_over(pipeline, std::span(data).first(12 * chunk), chunk));
        // A taker still waiting when the pipeline goes (the receiving task being dropped) is abandoned.
        ChunkPipeline small(io.get_executor(), 1);
        FrameBuffer held = run(small.take_buffer());
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { never = co_await small.take_buffer(); }, asio::detached);
        // The second taker stays parked on `small`. When `small` is destroyed it is never resumed,
        // so `never` stays empty.
        io.poll();
    }
    EXPECT_FALSE(never);
    EXPECT_EQ(contents(plan.partial_path), std::vector<std::uint8_t>(data.begin(), data.begin() + 12 * chunk));
}

TEST_F(ChunkPipelineTest, AFrameOfUnusualSizeIsWrittenBeforeTheNextIsTaken) {
    // Pool buffers hold 1024 bytes, so a 5000-byte frame needs a larger buffer.
    ChunkPipeline pipeline(io.get_executor(), 2, 1024);
    const auto data = pattern(5000 + 3 * 1000, 8);
    const auto plan = plan_for(folder, "unusual", data);
    pipeline.start_file(open_partial_and_hash_prefix(plan));
    // The oversized frame must be on disk by the time this push returns, before any further buffer
    // is taken.
    run(hand_over(pipeline, std::span(data).first(5000), 5000));
    // The large buffer is through the pipeline already and came back at the usual size.
    EXPECT_EQ(std::filesystem::file_size(plan.partial_path), 5000u);
    std::vector<FrameBuffer> buffers;
    for (int i = 0; i < 2; ++i) buffers.push_back(run(pipeline.take_buffer()));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // The oversized buffer is not kept in the pool: both buffers taken here are back at the
        // usual capacity.
        EXPECT_LE(buffers[i].capacity(), 1024u);
        auto room = buffers[i].resize_for_overwrite(1000);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(5000 + i * 1000), 1000, room.begin());
        run(pipeline.push(std::move(buffers[i]), room));
    }
    // A 10-byte head checks that the payload offset does not have to match the 20 used elsewhere.
    run(hand_over(pipeline, std::span(data).subspan(7000), 1000, 10));
    auto saved = finish_received_file(finish(pipeline), folder.path(), plan);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(contents(*saved), data);
}

// Counts the entries of /proc/self/fd, a Linux-only path. The iterator's own descriptor is counted
// both times, so it cancels out.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Files many times larger than the step at which the written data is flushed in the background, one of them
// with a frame of unusual size in its middle (the pipeline drains there while a flush may be under way): each is
// saved whole, and the descriptors the flushing used are gone with the pipeline.
TEST_F(ChunkPipelineTest, FilesFlushedAsTheyGrowAreSavedWholeAndLeaveNoDescriptor) {
    const std::size_t before = open_descriptors();
    {
        // A flush step of 256 KiB means each file of about 3 MiB passes the step about twelve
        // times.
        ChunkPipeline pipeline(io.get_executor(), ChunkPipeline::default_buffers, ChunkPipeline::default_buffer_size,
                               256 * 1024);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto data = pattern(3 * 1024 * 1024 + 77, static_cast<std::uint8_t>(20 + i));
            const auto plan = plan_for(folder, "large" + std::to_string(i), data);
            pipeline.start_file(open_partial_and_hash_prefix(plan));
            // 1376256 bytes, a whole number of chunks past the first MiB. The second file puts one
            // three-chunk frame (196608 bytes) here.
            const std::size_t middle = 1024 * 1024 + 5 * chunk;
            run(hand_over(pipeline, std::span(data).first(middle), chunk));
            if (i == 1) run(hand_over(pipeline, std::span(data).subspan(middle, 3 * chunk), 3 * chunk));
            // The first file skips the large frame, so the rest of its data starts at `middle`
            // itself.
            const std::size_t rest = i == 1 ? middle + 3 * chunk : middle;
            run(hand_over(pipeline, std::span(data).subspan(rest), chunk));
            auto saved = finish_received_file(finish(pipeline), folder.path(), plan);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(contents(*saved), data);
        }
    }
    // Equal counts show that no descriptor opened for flushing outlived the pipeline.
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace brivel::transfer
