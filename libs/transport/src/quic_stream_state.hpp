// The state of one QUIC stream, shared between the endpoint's strand (which moves packets) and the tasks
// that read and write the stream from any thread. Everything here is guarded by the stream's own mutex; a
// task that has to wait sleeps on a doorbell that the strand rings only when the wait is over, so a steady
// transfer costs few thread switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include "adaptive_mutex.hpp"
#include "brivel/transport/byte_stream.hpp"
#include "quic_stream_buffers.hpp"

namespace brivel::transport {

// Wakes one waiting task from any thread; a ring with nobody waiting wakes the next wait at once, which then
// looks again and waits anew. The woken task resumes as a continuation of whatever rang: when the ringing
// thread belongs to the same worker pool, the task runs there next instead of waking another thread.
class Doorbell {
public:
    Doorbell();
    void ring();
    // Throws when the waiting task is cancelled.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class StreamState {
public:
    explicit StreamState(std::int64_t id) : id_(id) {}

    std::int64_t id() const { return id_; }

    // Writing side, from any task.

    struct WriteStep {
        std::size_t appended = 0;
        bool must_wait = false;  // the send window is full
        std::optional<StreamError> failure;
    };
    // Appends as much of `bytes` as the connection's send window and the stream's limit of unsent bytes leave
    // room for.
    WriteStep try_write(std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>& buffered,
                        std::uint64_t window);
    [[nodiscard]] std::expected<void, StreamError> request_finish();
    boost::asio::awaitable<void> wait_writable() { return writer_bell_.wait(); }

    // Reading side, from any task.

    struct ReadStep {
        std::optional<std::expected<void, ReadExactError>> outcome;  // nothing: wait and try again
        std::uint64_t credit = 0;  // bytes read that may be returned to the peer as flow-control credit now
    };
    // Fills `buffer` from `done` on with what has arrived; when it cannot finish, `buffer`'s rest is left for
    // the strand to fill directly and the reader should wait.
    ReadStep try_read(std::span<std::uint8_t> buffer, std::size_t& done);
    boost::asio::awaitable<void> wait_readable() { return reader_bell_.wait(); }
    // A reader that gives up its wait takes its buffer back; what the strand already put there counts in `done`.
    void withdraw_reader(std::size_t& done);

    // Strand side.

    // In-order data from the peer. Returns how many bytes went straight into a waiting reader's buffer (they
    // are read, so their credit may go back to the peer at once).
    std::size_t deliver(std::span<const std::uint8_t> data, bool finished);
    void reset_by_peer(std::uint64_t code);
    void stopped_by_peer(std::uint64_t code);
    // Everything below `offset` is acknowledged. Noted without the lock, once per acknowledged packet, and
    // applied once the packets at hand are handled: `apply_acknowledgements` returns the bytes that frees.
    void note_acknowledged(std::uint64_t offset) { acknowledged_ = std::max(acknowledged_, offset); }
    std::uint64_t apply_acknowledgements();
    // A waiting writer looks again once the window has the room it waits for (`in_flight` of `window` used).
    void wake_writer_if_room(std::uint64_t in_flight, std::uint64_t window);
    // The connection is over: every wait ends with `text`.
    void fail(const std::string& text);

    struct Outgoing {
        ngtcp2_vec pieces[8];
        std::size_t count = 0;
        std::uint64_t bytes = 0;
        bool finish = false;  // the pieces are the stream's last bytes and the stream is to be finished
    };
    // The unsent bytes from the first unsent one; nothing when there is nothing to send.
    std::optional<Outgoing> outgoing();
    // `bytes` of what `outgoing` offered went out (and the finish, when `finished`).
    void sent(std::uint64_t bytes, bool finished);
    // The QUIC library takes no more data for this stream.
    void close_sending();

private:
    AdaptiveMutex mutex_;
    const std::int64_t id_;

    SendBuffer send_;
    std::uint64_t acknowledged_ = 0;          // strand only
    std::uint64_t acknowledged_applied_ = 0;  // strand only
    bool finish_requested_ = false;
    bool finish_sent_ = false;
    bool sending_closed_ = false;
    std::optional<std::uint64_t> stopped_by_peer_;
    // What a waiting writer waits for: this much room in the window (0: nobody waits), and the unsent bytes
    // down to half their limit. The strand checks both after acknowledgements and flushes without the lock.
    std::atomic<std::uint64_t> writer_wants_{0};
    std::atomic<std::uint64_t> unsent_{0};
    Doorbell writer_bell_;

    RecvBuffer recv_;
    bool finished_by_peer_ = false;
    std::optional<std::uint64_t> reset_by_peer_;
    // The rest of a waiting reader's buffer, which the strand fills directly, and how much it filled.
    std::span<std::uint8_t> reader_target_;
    bool reader_waiting_ = false;
    std::size_t reader_filled_ = 0;
    std::uint64_t unreported_credit_ = 0;
    Doorbell reader_bell_;

    std::optional<std::string> failure_;
};

}  // namespace brivel::transport
