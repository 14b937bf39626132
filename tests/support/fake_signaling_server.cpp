#include "fake_signaling_server.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace brivel::signaling::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

using Stream = websocket::stream<boost::beast::tcp_stream>;

struct FakeSignalingServer::Server {
    // The acceptor binds port 0, so the system picks a free port; `io` is declared before the work
    // guard and acceptor that are built on it.
    explicit Server(Script answer)
        : script(std::move(answer)), work(io.get_executor()), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

    Script script;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::ip::tcp::acceptor acceptor;
    // Holds every stream for the server's life, so a connection that falls silent stays open
    // instead of closing when its coroutine returns.
    std::list<std::shared_ptr<Stream>> streams;
    std::atomic<int> connections{0};
    mutable std::mutex mutex;
    std::vector<SignalingRequest> requests;
    std::thread thread;
};

namespace {

using Server = FakeSignalingServer::Server;

asio::awaitable<void> serve(Server* self, std::shared_ptr<Stream> ws, int number) {
    boost::system::error_code error;
    co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    ws->binary(true);
    for (;;) {
        boost::beast::flat_buffer buffer;
        // An error, including the peer closing or the context stopping, ends this connection's
        // coroutine.
        const std::size_t size = co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        // Text messages are read, and so pings are answered, but get no reply.
        if (!ws->got_binary()) continue;
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        auto decoded = decode_signaling_request(std::span<const std::uint8_t>(data, size));
        // Stays nullopt when decoding fails, and the script is still asked, so a test can choose
        // how undecodable bytes are answered.
        std::optional<SignalingRequest> request;
        if (decoded) {
            request = *decoded;
            std::lock_guard lock(self->mutex);
            self->requests.push_back(*decoded);
        }
        // The script runs on the server thread, not the test's.
        FakeReply reply = self->script(request, number);
        for (const auto& message : reply.messages) {
            co_await ws->async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
        }
        if (reply.close) {
            co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, error));
            co_return;
        }
        if (reply.fall_silent) co_return;  // the stream stays open in `streams`, unread
    }
}

asio::awaitable<void> accept_loop(Server* self) {
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        auto stream = std::make_shared<Stream>(std::move(socket));
        self->streams.push_back(stream);
        // The pre-increment gives the first connection the number 1.
        asio::co_spawn(self->io, serve(self, stream, ++self->connections), asio::detached);
    }
}

}  // namespace

FakeSignalingServer::FakeSignalingServer(Script script) : server_(std::make_unique<Server>(std::move(script))) {
    asio::co_spawn(server_->io, accept_loop(server_.get()), asio::detached);
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeSignalingServer::~FakeSignalingServer() {
    // Stopping leaves the coroutines suspended; the context destroys them when the Server is
    // destroyed after the join.
    server_->io.stop();
    server_->thread.join();
}

std::string FakeSignalingServer::url() const {
    // The port is read from the acceptor because port 0 was asked for.
    return fmt::format("ws://127.0.0.1:{}/ws", server_->acceptor.local_endpoint().port());
}

int FakeSignalingServer::connections() const {
    return server_->connections.load();
}

std::vector<SignalingRequest> FakeSignalingServer::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

}  // namespace brivel::signaling::test
