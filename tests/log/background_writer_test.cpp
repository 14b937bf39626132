/*
 * Tests BackgroundWriter, which queues records from logging threads and has its own thread pass
 * them as formatted lines to a LineWriter. GatedWriter blocks inside each write until the test
 * opens its gate, so a test can keep the writer thread busy while it fills the queue to exactly
 * its capacity. The test and the writer thread share GatedWriter's state through a shared_ptr.
 * That lets the test keep watching the state after the BackgroundWriter, and the GatedWriter it
 * owns, are gone. The tests cover queue order, dropping on a full queue, shut_down giving up, and
 * a guard release that does not wait for a stuck writer.
 */
#include "brivel/log/background_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::log {
namespace {

// A line writer that holds every write until its gate opens, and tells the test what it has seen.
class GatedWriter final : public LineWriter {
public:
    // One mutex guards every field, and each change notifies `changed`, so a waiter on either side
    // rechecks its condition after any update.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool gate_open = false;
        std::size_t waiting = 0;  // writes held at the gate
        bool destroyed = false;
        std::vector<std::string> texts;

        void open_gate() {
            std::lock_guard lock(mutex);
            gate_open = true;
            changed.notify_all();
        }
        // Returns once the writer thread sits inside write. The test relies on the record it took
        // having left the queue, so the queue's whole capacity is free for later writes.
        void wait_until_held() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return waiting > 0; });
        }
        void wait_until_destroyed() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return destroyed; });
        }
        std::vector<std::string> written() {
            std::lock_guard lock(mutex);
            return texts;
        }
    };

    explicit GatedWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Setting destroyed lets a test see that the writer thread has let go of its LineWriter.
    ~GatedWriter() override {
        std::lock_guard lock(shared_->mutex);
        shared_->destroyed = true;
        shared_->changed.notify_all();
    }

    // The write counts itself as held and notifies before blocking, which is what wakes
    // wait_until_held. The text is stored only after the gate opens, so texts follow the order in
    // which writes pass the gate.
    void write(WallClock::time_point, std::string_view text) override {
        std::unique_lock lock(shared_->mutex);
        ++shared_->waiting;
        shared_->changed.notify_all();
        shared_->changed.wait(lock, [&] { return shared_->gate_open; });
        --shared_->waiting;
        shared_->texts.emplace_back(text);
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The target given here is the one the expected lines check for; the trailing fields are empty.
Record record(std::string message) {
    return Record{std::chrono::system_clock::now(), Level::Info, "brivel_durezud_lib", std::move(message), {}};
}

struct Fixture {
    std::shared_ptr<GatedWriter::Shared> shared = std::make_shared<GatedWriter::Shared>();
    std::shared_ptr<BackgroundWriter> writer =
        std::make_shared<BackgroundWriter>(std::make_unique<GatedWriter>(shared));
};

// Both limits are 20 ms, so a shut_down against a held writer returns false almost at once.
constexpr ShutdownLimits short_limits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
// For a writer that must work through a full queue before it ends: a sanitizer build on a loaded machine takes
// longer than the program's one second for that.
constexpr ShutdownLimits patient_limits{std::chrono::seconds(1), std::chrono::seconds(60)};

// The gate opens first, so no write blocks; release must still deliver all 1000 records before it
// returns.
TEST(BackgroundWriter, WritesFormattedLinesInQueueOrderAndReleaseWritesEverythingQueued) {
    Fixture f;
    f.shared->open_gate();
    for (int i = 0; i < 1000; ++i) f.writer->write(record("record " + std::to_string(i)));
    LogWriterGuard guard(f.writer);
    guard.release();
    const auto texts = f.shared->written();
    ASSERT_EQ(texts.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(texts[i].ends_with(" INFO brivel_durezud_lib: record " + std::to_string(i) + "\n")) << texts[i];
    }
    EXPECT_EQ(f.writer->dropped(), 0u);
}

// One record is held in write and log_queue_capacity records fill the queue, so each of the 7
// writes that follow counts as dropped instead of blocking.
TEST(BackgroundWriter, AFullQueueDropsNewRecordsWithoutBlockingTheLoggingThread) {
    Fixture f;
    f.writer->write(record("taken by the writer"));
    f.shared->wait_until_held();
    for (std::size_t i = 0; i < log_queue_capacity; ++i) f.writer->write(record("queued"));
    EXPECT_EQ(f.writer->dropped(), 0u);
    for (int i = 0; i < 7; ++i) f.writer->write(record("dropped"));
    EXPECT_EQ(f.writer->dropped(), 7u);

    f.shared->open_gate();
    EXPECT_TRUE(f.writer->shut_down(patient_limits));
    const auto texts = f.shared->written();
    EXPECT_EQ(texts.size(), 1 + log_queue_capacity);
    EXPECT_TRUE(texts.back().ends_with("queued\n"));
}

// The queue is full, so shut_down has no room for its request and returns false after the short
// limits.
TEST(BackgroundWriter, ReleaseGivesUpWhenTheQueueHasNoRoomAndTheWriterGoesOn) {
    Fixture f;
    f.writer->write(record("held"));
    f.shared->wait_until_held();
    for (std::size_t i = 0; i < log_queue_capacity; ++i) f.writer->write(record("queued"));

    EXPECT_FALSE(f.writer->shut_down(short_limits));

    // No shut-down request went in: the writer works through the queue and takes records as before.
    f.shared->open_gate();
    f.writer->flush(std::chrono::seconds(60));
    f.writer->write(record("still taken"));
    f.writer->flush(std::chrono::seconds(60));
    const auto texts = f.shared->written();
    EXPECT_EQ(texts.size(), 2 + log_queue_capacity);
    EXPECT_TRUE(texts.back().ends_with("still taken\n"));
}

TEST(BackgroundWriter, ReleaseStopsWaitingForAStuckWriterWhichStillFinishesTheQueueLater) {
    // The Fixture lives on the heap so the test can drop its references to the writer while the
    // writer thread is still blocked.
    auto f = std::make_unique<Fixture>();
    const auto shared = f->shared;
    f->writer->write(record("held"));
    shared->wait_until_held();
    f->writer->write(record("queued before the release"));

    LogWriterGuard guard(f->writer, short_limits);
    guard.release();  // returns although the writer is stuck
    f->writer->write(record("after the release"));
    // After release the writer takes no more records, so this one is counted as dropped.
    EXPECT_EQ(f->writer->dropped(), 1u);

    f.reset();
    shared->open_gate();
    shared->wait_until_destroyed();  // the writer thread wrote what was queued and ended
    const auto texts = shared->written();
    // The writes are "held" and "queued before the release"; the record written after the release
    // is absent.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[1].ends_with("queued before the release\n"));
}

}  // namespace
}  // namespace brivel::log
