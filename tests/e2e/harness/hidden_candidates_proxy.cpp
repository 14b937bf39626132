#include "hidden_candidates_proxy.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "brivel/signaling/signaling_event.hpp"

namespace brivel::e2e {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

// The message with the candidates of a `PeerCandidates` event removed; any other message as it is.
std::vector<std::uint8_t> without_candidates(std::vector<std::uint8_t> message) {
    auto event = signaling::decode_signaling_event(message);
    // A message that does not decode, or any other event, goes on unchanged, byte for byte.
    if (!event || !std::holds_alternative<signaling::PeerCandidates>(*event)) return message;
    std::get<signaling::PeerCandidates>(*event).candidates.clear();
    return signaling::encode_signaling_event(*event);
}

// Copies messages from one side to the other until either side ends; `filter` sees each message.
asio::awaitable<void> pump(WebSocket& from, WebSocket& to, bool filter) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        co_await from.async_read(buffer, asio::use_awaitable);
        const auto data = buffer.cdata();
        std::vector<std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                          static_cast<const std::uint8_t*>(data.data()) + data.size());
        // The whole buffer is consumed after copying, so the next read starts empty.
        buffer.consume(buffer.size());
        if (filter) message = without_candidates(std::move(message));
        // Every message is sent on as binary, whatever frame type it arrived in.
        to.binary(true);
        co_await to.async_write(asio::buffer(message), asio::use_awaitable);
    }
}

asio::awaitable<void> serve(tcp::socket accepted, tcp::endpoint upstream, std::string host) {
    WebSocket down(std::move(accepted));
    WebSocket up(co_await asio::this_coro::executor);
    try {
        co_await down.async_accept(asio::use_awaitable);
        co_await up.next_layer().async_connect(upstream, asio::use_awaitable);
        co_await up.async_handshake(host, "/ws", asio::use_awaitable);
        // The || operator cancels the other pump as soon as the first one throws. Only the
        // server-to-PC direction is filtered.
        co_await (pump(down, up, false) || pump(up, down, true));
    } catch (const std::exception&) {
        // Either side went away: the other is closed with the sockets.
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, tcp::endpoint upstream, std::string host) {
    for (;;) {
        auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
        // Each connection runs in its own detached coroutine. serve takes the endpoint and host by
        // value, so they outlive this loop's iteration.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(accepted), upstream, host), asio::detached);
    }
}

// "ws://IP:PORT/ws" -> IP and PORT.
tcp::endpoint endpoint_of(const std::string& url) {
    const std::string prefix = "ws://";
    const auto colon = url.rfind(':');
    const auto slash = url.find('/', colon);
    if (!url.starts_with(prefix) || colon == std::string::npos || slash == std::string::npos) {
        throw std::invalid_argument("not a ws:// address: " + url);
    }
    return {asio::ip::make_address(url.substr(prefix.size(), colon - prefix.size())),
            static_cast<unsigned short>(std::stoul(url.substr(colon + 1, slash - colon - 1)))};
}

}  // namespace

struct HiddenCandidatesProxy::Parts {
    asio::io_context io;
    // Port 0 lets the system choose. The acceptor binds when constructed, so url() is valid as
    // soon as the constructor returns.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
};

HiddenCandidatesProxy::HiddenCandidatesProxy(const std::string& upstream_url) : parts_(std::make_unique<Parts>()) {
    const auto upstream = endpoint_of(upstream_url);
    asio::co_spawn(parts_->io, accept_loop(parts_->acceptor, upstream, upstream.address().to_string()), asio::detached);
    // The pending accept keeps io.run() from returning until the destructor stops it.
    parts_->thread = std::thread([this] { parts_->io.run(); });
}

HiddenCandidatesProxy::~HiddenCandidatesProxy() {
    // stop makes run return on the thread, which is joined before Parts and its sockets are
    // destroyed.
    parts_->io.stop();
    parts_->thread.join();
}

std::string HiddenCandidatesProxy::url() const {
    return fmt::format("ws://127.0.0.1:{}/ws", parts_->acceptor.local_endpoint().port());
}

}  // namespace brivel::e2e
