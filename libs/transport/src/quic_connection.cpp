#include "brivel/transport/quic_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic_connection_core.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

// What every handle of one connection shares; the last one to go lets the connection close.
struct QuicConnectionHold {
    explicit QuicConnectionHold(std::shared_ptr<ConnectionCore> connection) : core(std::move(connection)) {}
    QuicConnectionHold(const QuicConnectionHold&) = delete;
    QuicConnectionHold& operator=(const QuicConnectionHold&) = delete;
    ~QuicConnectionHold() {
        auto& strand = core->strand();
        asio::post(strand, [connection = std::move(core)] { connection->release_handles(); });
    }

    std::shared_ptr<ConnectionCore> core;
};

namespace {

// Runs `operation` (a coroutine of the connection) on the endpoint's strand; the caller awaits the result
// and resumes on its own executor. (Callers keep the returned awaitable in a variable before awaiting it:
// g++ 12 destroys some temporaries of a co_await expression twice.)
template <typename Operation>
auto on_strand(const std::shared_ptr<ConnectionCore>& core, Operation operation) {
    return asio::co_spawn(core->strand(), std::move(operation), asio::use_awaitable);
}

QuicStreamPair stream_pair(const std::shared_ptr<QuicConnectionHold>& hold, std::int64_t stream_id) {
    return {std::make_unique<QuicSendStream>(hold, stream_id), std::make_unique<QuicRecvStream>(hold, stream_id)};
}

TransportError connection_failed(const ConnectionEnd& end) {
    return TransportError::Durezudion{QuicConnectionError{end.display()}};
}

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<ConnectionCore> core)
    : hold_(std::make_shared<QuicConnectionHold>(std::move(core))) {}

asio::awaitable<std::expected<void, TransportError>> QuicConnection::handshake() {
    auto core = hold_->core;
    auto operation = on_strand(core, [core] { return core->handshake(); });
    auto done = co_await std::move(operation);
    if (!done) co_return std::unexpected(connection_failed(done.error()));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::open_bidi_stream() {
    auto core = hold_->core;
    auto operation = streams_of(on_strand(core, [core] { return core->open_bidi_stream(); }));
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::accept_bidi_stream() {
    auto core = hold_->core;
    auto operation = streams_of(on_strand(core, [core] { return core->accept_bidi_stream(); }));
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<QuicStreamPair, TransportError>> QuicConnection::streams_of(
    asio::awaitable<std::expected<std::int64_t, ConnectionEnd>> operation) {
    auto stream_id = co_await std::move(operation);
    if (!stream_id) co_return std::unexpected(connection_failed(stream_id.error()));
    co_return stream_pair(hold_, *stream_id);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    asio::post(hold_->core->strand(),
               [core = hold_->core, code, text = std::string(reason)] { core->close(code, text); });
}

asio::awaitable<ConnectionEnd> QuicConnection::closed() {
    auto core = hold_->core;
    auto operation = on_strand(core, [core] { return core->closed(); });
    co_return co_await std::move(operation);
}

asio::ip::udp::endpoint QuicConnection::remote_address() const { return hold_->core->remote_address(); }

std::optional<std::vector<std::uint8_t>> QuicConnection::peer_certificate_der() const {
    return hold_->core->peer_certificate_der();
}

asio::awaitable<std::expected<void, StreamError>> QuicSendStream::write_all(std::span<const std::uint8_t> bytes) {
    auto core = hold_->core;
    const std::int64_t stream_id = stream_id_;
    auto operation = on_strand(core, [core, stream_id, bytes] { return core->write(stream_id, bytes); });
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<void, StreamError>> QuicSendStream::finish() {
    auto core = hold_->core;
    const std::int64_t stream_id = stream_id_;
    auto operation = on_strand(core, [core, stream_id]() -> asio::awaitable<std::expected<void, StreamError>> {
        co_return core->finish(stream_id);
    });
    co_return co_await std::move(operation);
}

asio::awaitable<std::expected<void, ReadExactError>> QuicRecvStream::read_exact(std::span<std::uint8_t> buffer) {
    auto core = hold_->core;
    const std::int64_t stream_id = stream_id_;
    auto operation = on_strand(core, [core, stream_id, buffer] { return core->read_exact(stream_id, buffer); });
    co_return co_await std::move(operation);
}

}  // namespace brivel::transport
