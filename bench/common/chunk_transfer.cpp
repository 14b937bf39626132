/*
 * Builds a QUIC session between two endpoints on the loopback address and pushes a run of
 * fixed-size chunks through it. open_loopback_session binds both endpoints, then connects,
 * handshakes and opens one bidirectional stream from the sending side, and sends CheckOnly. It
 * then accepts the connection and stream on the receiving side and checks that CheckOnly came
 * first. send_chunks and receive_chunks work on the two SessionEnds this returns. Every failure
 * goes to PhaseWatch::fail, which does not return.
 */
#include "chunk_transfer.hpp"

#include <fmt/format.h>

namespace brivel::bench {

namespace asio = boost::asio;
using namespace transport;

std::shared_ptr<QuicEndpoint> loopback_endpoint(PhaseWatch& watch, const asio::any_io_executor& executor) {
    // Port 0 lets the system pick a free port. Because fail never returns, the dereferences below
    // only run on success.
    auto bound = UdpSocketHandle::bind({asio::ip::address_v4::loopback(), 0});
    if (!bound) watch.fail(fmt::format("binding a UDP socket on 127.0.0.1: {}", bound.error().display()));
    auto made = make_endpoint(executor, std::move(*bound));
    if (!made) watch.fail(fmt::format("making a QUIC endpoint: {}", made.error().display()));
    return made->endpoint;
}

asio::awaitable<SessionEnds> open_loopback_session(PhaseWatch& watch, asio::any_io_executor sending,
                                                   asio::any_io_executor receiving) {
    auto sender = loopback_endpoint(watch, sending);
    auto receiver = loopback_endpoint(watch, receiving);
    // The sending side finishes all of its steps, through its first message, before the receiving
    // side calls accept.
    auto attempt = co_await sender->connect(receiver->local_address());
    if (!attempt) watch.fail(fmt::format("connecting: {}", attempt.error().display()));
    auto connection = *attempt;
    auto handshake = co_await connection->handshake();
    if (!handshake) watch.fail(fmt::format("the connecting side's handshake: {}", handshake.error().display()));
    auto streams = co_await connection->open_bidi_stream();
    if (!streams) watch.fail(fmt::format("opening a stream: {}", streams.error().display()));
    SessionEnds ends;
    ends.sending = std::make_shared<SessionTransport>(connection, std::move(streams->send), std::move(streams->recv));
    // CheckOnly is the session's first message, and the receiving side insists on seeing it before
    // any chunk.
    auto opened = co_await send_session_message(*ends.sending, CheckOnly{});
    if (!opened) watch.fail(fmt::format("sending the first message: {}", opened.error().display()));

    auto incoming = co_await receiver->accept();
    if (!incoming) watch.fail("accepting: the endpoint ended");
    auto accepted_handshake = co_await incoming->handshake();
    if (!accepted_handshake) {
        watch.fail(fmt::format("the accepting side's handshake: {}", accepted_handshake.error().display()));
    }
    auto accepted = co_await incoming->accept_bidi_stream();
    if (!accepted) watch.fail(fmt::format("accepting a stream: {}", accepted.error().display()));
    ends.receiving = std::make_shared<SessionTransport>(incoming, std::move(accepted->send), std::move(accepted->recv));
    auto first = co_await recv_session_message(*ends.receiving);
    if (!first) watch.fail(fmt::format("receiving the first message: {}", first.error().display()));
    if (!std::holds_alternative<CheckOnly>(*first)) watch.fail("receiving the first message: another message came");
    co_return ends;
}

asio::awaitable<void> send_chunks(PhaseWatch& watch, SessionTransport& session, std::size_t chunks) {
    FileChunk chunk;
    // One buffer filled with the byte 0xa5 is reused for every frame and only its offset changes,
    // so chunk 3 carries offset 3 * 65536 = 196608.
    chunk.data.assign(chunk_size, 0xa5);
    for (std::size_t i = 0; i < chunks; ++i) {
        chunk.offset = i * chunk_size;
        auto sent = co_await send_session_message(session, chunk);
        if (!sent) watch.fail(fmt::format("sending chunk {}: {}", i, sent.error().display()));
    }
}

asio::awaitable<void> receive_chunks(PhaseWatch& watch, SessionTransport& session, std::size_t chunks,
                                     std::atomic<std::size_t>& received) {
    for (std::size_t i = 0; i < chunks; ++i) {
        auto message = co_await recv_session_message(session);
        if (!message) watch.fail(fmt::format("receiving chunk {}: {}", i, message.error().display()));
        const auto* chunk = std::get_if<FileChunk>(&*message);
        if (chunk == nullptr) watch.fail(fmt::format("receiving chunk {}: another message came", i));
        // Frames must arrive in order and whole: chunk i must start at i * chunk_size and hold
        // exactly chunk_size bytes.
        if (chunk->offset != i * chunk_size || chunk->data.size() != chunk_size) {
            watch.fail(fmt::format("receiving chunk {}: one of {} bytes at offset {} came", i, chunk->data.size(),
                                   chunk->offset));
        }
        // The atomic counter lets another thread follow the progress while frames arrive.
        ++received;
    }
}

}  // namespace brivel::bench
