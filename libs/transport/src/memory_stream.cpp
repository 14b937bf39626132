/*
 * Provides a connected pair of session ends that exchange bytes through process memory.
 * make_memory_session builds one ConnectionState holding two Pipes, one per direction; a side's
 * MemorySendStream writes into the Pipe that the other side's MemoryRecvStream reads. Each Pipe is
 * a byte queue bounded by its capacity and guarded by its own mutex. A reader or writer that
 * cannot progress registers a one-slot channel in Waiters under that mutex, and is woken only
 * after the mutex is released. Closing or losing the connection records each side's ConnectionEnd
 * once, then fails both Pipes, which wakes every waiter.
 */
#include "brivel/transport/memory_stream.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brivel::transport {

namespace asio = boost::asio;

namespace memory_detail {

namespace {

// Failure texts that writers see after the connection ends, after the stream has been finished, or
// after it was reset.
constexpr std::string_view connection_closed_text = "connection closed";
constexpr std::string_view stream_finished_text = "stream already finished";
constexpr std::string_view stream_reset_text = "stream was reset";

// Coroutines waiting for a change of some shared state. Each waiter waits on a channel of its own; a change
// sends one token on every registered channel. A token sent before the waiter awaits is kept.
class Waiters {
public:
    using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Call with the owner's lock held.
    std::shared_ptr<Wakeup> add(const asio::any_io_executor& executor) {
        // A capacity of one lets a token sent before the waiter reaches async_receive stay queued,
        // so that wake-up is not lost.
        auto wakeup = std::make_shared<Wakeup>(executor, 1);
        waiting_.push_back(wakeup);
        return wakeup;
    }

    // Call with the owner's lock held; wake the result after releasing it.
    std::vector<std::shared_ptr<Wakeup>> take() { return std::exchange(waiting_, {}); }

    static void wake(const std::vector<std::shared_ptr<Wakeup>>& wakeups) {
        // try_send never blocks; a channel that already holds a token just drops the extra one,
        // and one token is enough to wake its waiter.
        for (const auto& wakeup : wakeups) wakeup->try_send(boost::system::error_code{});
    }

private:
    // take empties this list, so a woken coroutine that must wait again has to register a new
    // channel.
    std::vector<std::shared_ptr<Wakeup>> waiting_;
};

}  // namespace

// One direction of the stream.
struct Pipe {
    // The capacity is raised to at least 1; with 0, room would always be 0 and write_all could
    // never place a byte.
    explicit Pipe(std::size_t capacity_bytes) : capacity(std::max<std::size_t>(capacity_bytes, 1)) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<std::uint8_t> unread;
    // Set by the sending side's finish. A reader drains what is left, then gets FinishedEarly if
    // its buffer is not full.
    bool finished = false;
    // The two failure texts are kept apart, so after a reset the reader sees "stream reset by
    // peer: error N" while the writer sees "stream was reset".
    std::optional<std::string> read_failure;
    std::optional<std::string> write_failure;
    Waiters readers;
    Waiters writers;

    // Drops unread data and makes every later read and write fail.
    void fail(std::string read_text, std::string write_text) {
        std::vector<std::shared_ptr<Waiters::Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            // Only the first failure's texts are kept; later calls still clear the queue and wake
            // waiters.
            if (!read_failure) read_failure = std::move(read_text);
            if (!write_failure) write_failure = std::move(write_text);
            // Bytes already written but not yet read are discarded, so a read fails even if data
            // was queued.
            unread.clear();
            woken = readers.take();
            auto more = writers.take();
            woken.insert(woken.end(), more.begin(), more.end());
        }
        // Waking happens after the lock is released, so woken coroutines can take the mutex at
        // once.
        Waiters::wake(woken);
    }
};

struct ConnectionState {
    std::mutex mutex;
    // How each side sees the end, once ended.
    std::optional<std::array<ConnectionEnd, 2>> end;
    Waiters waiters;
    // Index 0 carries bytes from the connecting side to the receiving side, and index 1 carries
    // them back.
    std::array<std::shared_ptr<Pipe>, 2> pipes;

    void finish(std::array<ConnectionEnd, 2> ends, std::string_view failure_text) {
        std::vector<std::shared_ptr<Waiters::Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            // Only the first close or loss counts; later calls change neither the ends nor the
            // pipes.
            if (end) return;
            end = std::move(ends);
            woken = waiters.take();
        }
        // The pipes are failed after the state mutex is released, so a pipe mutex and the state
        // mutex are never held together.
        for (const auto& pipe : pipes) pipe->fail(std::string(failure_text), std::string(failure_text));
        Waiters::wake(woken);
    }
};

}  // namespace memory_detail

using memory_detail::Waiters;

// Each pass copies as much as the free room allows and wakes readers if anything moved. If bytes
// remain, it registers as a writer and waits. The registration happens under the same lock as the
// room check, so a reader that frees room afterwards finds this waiter.
asio::awaitable<std::expected<void, StreamError>> MemorySendStream::write_all(std::span<const std::uint8_t> bytes) {
    const auto executor = co_await asio::this_coro::executor;
    auto& pipe = *pipe_;
    for (;;) {
        std::shared_ptr<Waiters::Wakeup> wakeup;
        std::vector<std::shared_ptr<Waiters::Wakeup>> woken;
        std::optional<StreamError> failure;
        bool done = false;
        {
            std::lock_guard lock(pipe.mutex);
            if (pipe.write_failure) {
                failure = StreamError{*pipe.write_failure};
            } else if (pipe.finished) {
                // Writing after finish fails even though the pipe itself is still intact.
                failure = StreamError{std::string(memory_detail::stream_finished_text)};
            } else {
                // The inner min keeps the subtraction from wrapping. For example, with capacity 4
                // and 3 bytes unread, room is 1, so a 5-byte write places 1 byte and then waits.
                const std::size_t room = pipe.capacity - std::min(pipe.capacity, pipe.unread.size());
                const std::size_t count = std::min(room, bytes.size());
                pipe.unread.insert(pipe.unread.end(), bytes.begin(), bytes.begin() + count);
                bytes = bytes.subspan(count);
                if (count > 0) woken = pipe.readers.take();
                done = bytes.empty();
                if (!done) wakeup = pipe.writers.add(executor);
            }
        }
        Waiters::wake(woken);
        if (failure) co_return std::unexpected(std::move(*failure));
        if (done) co_return std::expected<void, StreamError>{};
        co_await wakeup->async_receive(asio::use_awaitable);
    }
}

// Returns the write failure if there is one; otherwise it marks the pipe finished, which makes
// waiting readers re-check. Calling it again also succeeds.
asio::awaitable<std::expected<void, StreamError>> MemorySendStream::finish() {
    std::vector<std::shared_ptr<Waiters::Wakeup>> woken;
    std::optional<StreamError> failure;
    {
        std::lock_guard lock(pipe_->mutex);
        if (pipe_->write_failure) {
            failure = StreamError{*pipe_->write_failure};
        } else {
            pipe_->finished = true;
            woken = pipe_->readers.take();
        }
    }
    Waiters::wake(woken);
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::expected<void, StreamError>{};
}

// The reader gets a text that carries the code; the writer gets the fixed reset text.
void MemorySendStream::reset(std::uint64_t code) {
    pipe_->fail(fmt::format("stream reset by peer: error {}", code), std::string(memory_detail::stream_reset_text));
}

// filled carries progress across waits, and every failure reports how many bytes had already been
// copied into the buffer.
asio::awaitable<std::expected<void, ReadExactError>> MemoryRecvStream::read_exact(std::span<std::uint8_t> buffer) {
    const auto executor = co_await asio::this_coro::executor;
    auto& pipe = *pipe_;
    std::size_t filled = 0;
    for (;;) {
        std::shared_ptr<Waiters::Wakeup> wakeup;
        std::vector<std::shared_ptr<Waiters::Wakeup>> woken;
        std::optional<ReadExactError> failure;
        bool done = false;
        {
            std::lock_guard lock(pipe.mutex);
            if (pipe.read_failure) {
                failure = ReadExactError{ReadExactError::Kind::Failed, filled, *pipe.read_failure};
            } else {
                // For example, with an 8-byte buffer, 3 bytes filled and 10 unread, the count is
                // 5: the buffer fills up and 5 bytes stay queued.
                const std::size_t count = std::min(buffer.size() - filled, pipe.unread.size());
                std::copy_n(pipe.unread.begin(), count, buffer.begin() + filled);
                pipe.unread.erase(pipe.unread.begin(), pipe.unread.begin() + count);
                filled += count;
                // Consuming bytes frees room, so blocked writers are woken to retry.
                if (count > 0) woken = pipe.writers.take();
                // This is checked before finished, so a buffer that fills up succeeds even on a
                // finished stream; an empty buffer returns at once.
                if (filled == buffer.size()) {
                    done = true;
                } else if (pipe.finished) {
                    failure = ReadExactError{ReadExactError::Kind::FinishedEarly, filled, {}};
                } else {
                    wakeup = pipe.readers.add(executor);
                }
            }
        }
        Waiters::wake(woken);
        if (failure) co_return std::unexpected(std::move(*failure));
        if (done) co_return std::expected<void, ReadExactError>{};
        co_await wakeup->async_receive(asio::use_awaitable);
    }
}

MemoryConnection::MemoryConnection(std::shared_ptr<memory_detail::ConnectionState> state, int side,
                                   asio::ip::udp::endpoint remote_address,
                                   std::optional<std::vector<std::uint8_t>> peer_certificate_der)
    : state_(std::move(state)),
      side_(side),
      remote_address_(remote_address),
      peer_certificate_(std::move(peer_certificate_der)) {}

void MemoryConnection::close(std::uint64_t code, std::string_view reason) {
    std::array<ConnectionEnd, 2> ends;
    // side_ is 0 or 1, so 1 - side_ is the peer. Both ends get the same code and reason, and only
    // the kind differs.
    ends[side_] = ConnectionEnd{ConnectionEnd::Kind::ClosedLocally, code, std::string(reason)};
    ends[1 - side_] = ConnectionEnd{ConnectionEnd::Kind::ClosedByPeer, code, std::string(reason)};
    state_->finish(std::move(ends), memory_detail::connection_closed_text);
}

void MemoryConnection::lose(std::string_view reason) {
    const ConnectionEnd lost{ConnectionEnd::Kind::Lost, 0, std::string(reason)};
    // A loss gives both sides the same Lost end with code 0, and its display text becomes the
    // failure text of every stream.
    state_->finish({lost, lost}, lost.display());
}

asio::awaitable<ConnectionEnd> MemoryConnection::closed() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waiters::Wakeup> wakeup;
        {
            std::lock_guard lock(state_->mutex);
            // Returns this side's own view of the end.
            if (state_->end) co_return (*state_->end)[side_];
            // Registration happens under the state mutex, so a finish that runs between this check
            // and the await still sends this waiter a token.
            wakeup = state_->waiters.add(executor);
        }
        co_await wakeup->async_receive(asio::use_awaitable);
    }
}

// Rvalue-qualified: it moves out the connection and both streams, leaving this end empty.
std::shared_ptr<SessionTransport> MemorySessionEnd::into_transport() && {
    return std::make_shared<SessionTransport>(std::move(connection), std::move(send), std::move(recv));
}

MemorySession make_memory_session(const MemorySessionOptions& options) {
    auto state = std::make_shared<memory_detail::ConnectionState>();
    auto to_receiving = std::make_shared<memory_detail::Pipe>(options.stream_capacity);
    auto to_connecting = std::make_shared<memory_detail::Pipe>(options.stream_capacity);
    state->pipes = {to_receiving, to_connecting};

    MemorySession session;
    session.connecting.connection =
        std::make_shared<MemoryConnection>(state, 0, options.receiving_address, options.receiving_certificate_der);
    session.connecting.send = std::make_unique<MemorySendStream>(to_receiving);
    session.connecting.recv = std::make_unique<MemoryRecvStream>(to_connecting);
    session.receiving.connection =
        std::make_shared<MemoryConnection>(state, 1, options.connecting_address, std::nullopt);
    session.receiving.send = std::make_unique<MemorySendStream>(to_connecting);
    session.receiving.recv = std::make_unique<MemoryRecvStream>(to_receiving);
    return session;
}

}  // namespace brivel::transport
