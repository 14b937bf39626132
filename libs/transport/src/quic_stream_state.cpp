#include "quic_stream_state.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

// Bytes written but not yet sent that a writer may run ahead of the strand by; keeping this well below the
// send window keeps what the strand is about to send in the processor's cache.
constexpr std::uint64_t unsent_limit = 512 * 1024;

constexpr std::string_view stream_finished_text = "stream already finished";
// Bytes read out of the buffer before their credit goes back to the peer. Well below the receive window, so
// that a reader waiting with some credit unreported never leaves the sender without room to send.
constexpr std::uint64_t credit_step = 256 * 1024;

}  // namespace

namespace {

// What a coroutine waiting with `use_awaitable` leaves behind to be resumed.
using WaitHandler = asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

}  // namespace

struct Doorbell::State {
    std::mutex mutex;
    bool rung = false;
    std::optional<WaitHandler> waiter;
};

Doorbell::Doorbell() : state_(std::make_shared<State>()) {}

void Doorbell::ring() {
    std::unique_lock lock(state_->mutex);
    if (!state_->waiter) {
        state_->rung = true;
        return;
    }
    auto handler = std::move(*state_->waiter);
    state_->waiter.reset();
    lock.unlock();
    asio::defer(asio::append(std::move(handler), boost::system::error_code{}));
}

asio::awaitable<void> Doorbell::wait() {
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [state = state_](WaitHandler handler) {
            std::unique_lock lock(state->mutex);
            if (state->rung) {
                state->rung = false;
                lock.unlock();
                asio::post(asio::append(std::move(handler), boost::system::error_code{}));
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
                    auto cancelled = weak.lock();
                    if (!cancelled) return;
                    std::unique_lock guard(cancelled->mutex);
                    if (!cancelled->waiter) return;
                    auto waiter = std::move(*cancelled->waiter);
                    cancelled->waiter.reset();
                    guard.unlock();
                    asio::post(
                        asio::append(std::move(waiter), boost::system::error_code(asio::error::operation_aborted)));
                });
            }
            state->waiter.emplace(std::move(handler));
        },
        asio::use_awaitable);
    co_await std::move(waiting);
}

StreamState::WriteStep StreamState::try_write(std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>& buffered,
                                              std::uint64_t window) {
    // The copy happens outside the lock, into room that only this writer touches until it is committed.
    std::span<std::uint8_t> room;
    WriteStep step;
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            step.failure = StreamError{*failure_};
        } else if (stopped_by_peer_) {
            step.failure = StreamError{fmt::format("stopped by peer: error {}", *stopped_by_peer_)};
        } else if (finish_requested_) {
            step.failure = StreamError{std::string(stream_finished_text)};
        } else if (buffered.load() >= window || send_.unsent() >= unsent_limit) {
            // Waking for every acknowledged packet would trade the window in tiny pieces: the writer waits until
            // a quarter of the window is free and at most half the unsent limit is left to send.
            const std::uint64_t wanted = window / 4;
            writer_wants_ = wanted;
            if (window - std::min(buffered.load(), window) >= wanted && send_.unsent() <= unsent_limit / 2) {
                // Room came while deciding to wait: go on, unless the strand rang already (the ring is taken
                // by the wait, which then returns at once).
                std::uint64_t expected = wanted;
                step.must_wait = !writer_wants_.compare_exchange_strong(expected, 0);
                if (!step.must_wait) room = send_.room();
            } else {
                step.must_wait = true;
            }
        } else {
            room = send_.room();
        }
        if (room.empty()) return step;
    }
    step.appended = std::min({bytes.size(), room.size(), static_cast<std::size_t>(window - buffered.load())});
    std::memcpy(room.data(), bytes.data(), step.appended);
    std::lock_guard lock(mutex_);
    send_.commit(step.appended);
    unsent_ = send_.unsent();
    buffered += step.appended;
    return step;
}

std::expected<void, StreamError> StreamState::request_finish() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(StreamError{*failure_});
    if (finish_requested_) return std::unexpected(StreamError{std::string(stream_finished_text)});
    finish_requested_ = true;
    return {};
}

StreamState::ReadStep StreamState::try_read(std::span<std::uint8_t> buffer, std::size_t& done) {
    std::lock_guard lock(mutex_);
    ReadStep step;
    done += std::exchange(reader_filled_, 0);
    reader_waiting_ = false;
    reader_target_ = {};
    const std::size_t count = recv_.read(buffer.subspan(done));
    done += count;
    unreported_credit_ += count;
    if (done == buffer.size()) {
        step.outcome = std::expected<void, ReadExactError>{};
    } else if (reset_by_peer_) {
        step.outcome = std::unexpected(ReadExactError{ReadExactError::Kind::Failed, done,
                                                      fmt::format("stream reset by peer: error {}", *reset_by_peer_)});
    } else if (finished_by_peer_) {
        step.outcome = std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, done, {}});
    } else if (failure_) {
        step.outcome = std::unexpected(ReadExactError{ReadExactError::Kind::Failed, done, *failure_});
    } else {
        reader_waiting_ = true;
        reader_target_ = buffer.subspan(done);
    }
    // Credit goes back in steps; bytes that reach a waiting reader directly are returned by the strand.
    if (unreported_credit_ >= credit_step) step.credit = std::exchange(unreported_credit_, 0);
    return step;
}

void StreamState::withdraw_reader(std::size_t& done) {
    std::lock_guard lock(mutex_);
    done += std::exchange(reader_filled_, 0);
    reader_waiting_ = false;
    reader_target_ = {};
}

std::size_t StreamState::deliver(std::span<const std::uint8_t> data, bool finished) {
    std::size_t direct = 0;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (reader_waiting_ && recv_.empty() && !reader_target_.empty() && !data.empty()) {
            direct = std::min(data.size(), reader_target_.size());
            std::memcpy(reader_target_.data(), data.data(), direct);
            reader_target_ = reader_target_.subspan(direct);
            reader_filled_ += direct;
            data = data.subspan(direct);
        }
        if (!data.empty()) recv_.append(data);
        if (finished) finished_by_peer_ = true;
        if (reader_waiting_ && (reader_target_.empty() || !recv_.empty() || finished_by_peer_)) {
            reader_waiting_ = false;
            reader_target_ = {};
            wake = true;
        }
    }
    if (wake) reader_bell_.ring();
    return direct;
}

void StreamState::reset_by_peer(std::uint64_t code) {
    {
        std::lock_guard lock(mutex_);
        reset_by_peer_ = code;
        reader_waiting_ = false;
        reader_target_ = {};
    }
    reader_bell_.ring();
}

void StreamState::stopped_by_peer(std::uint64_t code) {
    {
        std::lock_guard lock(mutex_);
        stopped_by_peer_ = code;
        writer_wants_ = 0;
    }
    writer_bell_.ring();
}

std::uint64_t StreamState::apply_acknowledgements() {
    if (acknowledged_ == acknowledged_applied_) return 0;
    acknowledged_applied_ = acknowledged_;
    std::lock_guard lock(mutex_);
    const std::uint64_t before = send_.buffered();
    send_.acknowledge_until(acknowledged_);
    return before - send_.buffered();
}

void StreamState::wake_writer_if_room(std::uint64_t in_flight, std::uint64_t window) {
    std::uint64_t wanted = writer_wants_.load();
    if (wanted == 0 || window - std::min(in_flight, window) < wanted || unsent_.load() > unsent_limit / 2) return;
    if (writer_wants_.compare_exchange_strong(wanted, 0)) writer_bell_.ring();
}

void StreamState::fail(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = text;
        writer_wants_ = 0;
        reader_waiting_ = false;
        reader_target_ = {};
    }
    writer_bell_.ring();
    reader_bell_.ring();
}

std::optional<StreamState::Outgoing> StreamState::outgoing() {
    std::lock_guard lock(mutex_);
    if (sending_closed_ || failure_) return std::nullopt;
    const bool finish_due = finish_requested_ && !finish_sent_;
    if (send_.unsent() == 0 && !finish_due) return std::nullopt;
    Outgoing out;
    out.count = send_.unsent_pieces(out.pieces, std::size(out.pieces));
    for (std::size_t i = 0; i < out.count; ++i) out.bytes += out.pieces[i].len;
    out.finish = finish_due && out.bytes == send_.unsent();
    return out;
}

void StreamState::sent(std::uint64_t bytes, bool finished) {
    std::lock_guard lock(mutex_);
    send_.mark_sent(static_cast<std::size_t>(bytes));
    unsent_ = send_.unsent();
    if (finished) finish_sent_ = true;
}

void StreamState::close_sending() {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
}

}  // namespace brivel::transport
