/*
 * Gives the connection and its streams handles onto a ConnectionCore that runs on the endpoint's
 * strand. Connection-level work (handshake, opening or accepting a stream, waiting for the end,
 * closing) is sent to that strand, either through run_on, where the caller resumes on its own
 * executor, or through post. Stream data bypasses the strand and goes through each stream's shared
 * StreamState; only flush requests and returned credit reach the core. The connection and every
 * stream half share one QuicConnectionHold. When the last of them drops it, the hold posts
 * release_handles to the strand.
 */
#include "brivel/transport/quic_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/async/run_on.hpp"
#include "brivel/transport/quic_settings.hpp"
#include "quic_connection_core.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

// What every handle of one connection shares; the last one to go lets the connection close.
struct QuicConnectionHold {
    explicit QuicConnectionHold(std::shared_ptr<ConnectionCore> connection) : core(std::move(connection)) {}
    // Copying is deleted; handles share the one hold through shared_ptr, so its destructor runs
    // exactly once.
    QuicConnectionHold(const QuicConnectionHold&) = delete;
    QuicConnectionHold& operator=(const QuicConnectionHold&) = delete;
    ~QuicConnectionHold() {
        // The core is moved into the posted lambda, so it stays alive until release_handles has
        // run on the strand, whatever thread dropped the last handle.
        auto& strand = core->strand();
        asio::post(strand, [connection = std::move(core)] { connection->release_handles(); });
    }

    std::shared_ptr<ConnectionCore> core;
};

namespace {

// Runs `operation` (a coroutine of the connection) on the endpoint's strand; the caller awaits the result
// and resumes on its own executor. The lambda with its captures is made before the co_await
// (docs/coroutines.md).
template <typename Operation>
auto on_strand(const std::shared_ptr<ConnectionCore>& core, Operation operation) {
    return async::run_on(core->strand(), std::move(operation));
}

QuicStreamPair stream_pair(const std::shared_ptr<QuicConnectionHold>& hold,
                           const std::shared_ptr<StreamState>& stream) {
    // Both halves keep the same hold and stream state, so the connection stays held while either
    // half exists.
    return {std::make_unique<QuicSendStream>(hold, stream), std::make_unique<QuicRecvStream>(hold, stream)};
}

TransportError connection_failed(const ConnectionEnd& end) {
    // The end's display text becomes a QUIC connection error inside the transport error.
    return TransportError::Durezudion{QuicConnectionError{end.display()}};
}

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<ConnectionCore> core)
    : hold_(std::make_shared<QuicConnectionHold>(std::move(core))) {}

asio::awaitable<std::expected<void, TransportError>> QuicConnection::handshake() {
    auto core = hold_->core;
    // The lambda owns a copy of the core pointer, keeping the core alive while the operation runs
    // on the strand.
    auto operation = on_strand(core, [core] { return core->handshake(); });
    auto done = co_await std::move(operation);
    if (!done) co_return std::unexpected(connection_failed(done.error()));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::open_bidi_stream() {
    auto core = hold_->core;
    // streams_of turns the shared stream state into a send and receive pair, or turns the end into
    // a transport error.
    auto operation = streams_of(on_strand(core, [core] { return core->open_bidi_stream(); }));
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::accept_bidi_stream() {
    auto core = hold_->core;
    auto operation = streams_of(on_strand(core, [core] { return core->accept_bidi_stream(); }));
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::streams_of(
    asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionEnd>> operation) {
    auto stream = co_await std::move(operation);
    if (!stream) co_return std::unexpected(connection_failed(stream.error()));
    // The pair is given hold_, so stream halves keep the connection held after this QuicConnection
    // is gone.
    co_return stream_pair(hold_, *stream);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    // The close is posted and not awaited; the reason is copied into a string because the view may
    // not outlive the call.
    asio::post(hold_->core->strand(),
               [core = hold_->core, code, text = std::string(reason)] { core->close(code, text); });
}

asio::awaitable<ConnectionEnd> QuicConnection::closed() {
    auto core = hold_->core;
    auto operation = on_strand(core, [core] { return core->closed(); });
    co_return co_await std::move(operation);
}

asio::ip::udp::endpoint QuicConnection::remote_address() const {
    return hold_->core->remote_address();
}

std::optional<std::vector<std::uint8_t>> QuicConnection::peer_certificate_der() const {
    return hold_->core->peer_certificate_der();
}

// Stream data does not go through the strand: it is exchanged with the stream's shared state, and the strand
// is asked for a flush or handed back credit.

asio::awaitable<std::expected<void, StreamError>> QuicSendStream::write_all(std::span<const std::uint8_t> bytes) {
    ConnectionCore& core = *hold_->core;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // try_write weighs the bytes the core already buffers against quic_send_window and reports
        // how many it appended, a failure, or that it must wait.
        const auto step = stream_->try_write(bytes.subspan(done), core.buffered(), quic_send_window);
        if (step.failure) co_return std::unexpected(*step.failure);
        if (step.appended > 0) {
            done += step.appended;
            // A flush is requested only when bytes were appended, so the strand sends them.
            core.schedule_flush();
        }
        if (step.must_wait) {
            co_await stream_->wait_writable();
        }
    }
    co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<void, StreamError>> QuicSendStream::finish() {
    // Only marks the finish; a successful request schedules a flush so the end reaches the peer.
    auto finished = stream_->request_finish();
    if (finished) hold_->core->schedule_flush();
    co_return finished;
}

asio::awaitable<std::expected<void, ReadExactError>> QuicRecvStream::read_exact(std::span<std::uint8_t> buffer) {
    ConnectionCore& core = *hold_->core;
    std::size_t done = 0;
    for (;;) {
        auto step = stream_->try_read(buffer, done);
        // Credit for the bytes consumed is handed back to the core before the outcome is checked,
        // so a final read still returns its credit.
        if (step.credit > 0) core.return_credit(stream_->id(), step.credit);
        if (step.outcome) co_return std::move(*step.outcome);
        try {
            co_await stream_->wait_readable();
        } catch (...) {
            // Given up: the buffer goes back to the caller before anything else can write into it.
            stream_->withdraw_reader(done);
            throw;
        }
    }
}

}  // namespace brivel::transport
