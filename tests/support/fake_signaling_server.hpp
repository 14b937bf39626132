// A scripted stand-in for the signaling server, for the client's edge cases: a function answers every
// request with raw messages of its choice, and may tell the connection to fall silent (stop reading, so that
// not even pings are answered) or to close.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"

namespace brivel::signaling::test {

struct FakeReply {
    std::vector<std::vector<std::uint8_t>> messages;  // sent in order, each as one binary message
    bool fall_silent = false;                         // then stop reading
    bool close = false;                               // then close the connection

    FakeReply& send(const SignalingEvent& event) {
        messages.push_back(encode_signaling_event(event));
        return *this;
    }
};

class FakeSignalingServer {
public:
    // The request (none when it could not be decoded) and the number of the connection, from 1.
    using Script = std::function<FakeReply(const std::optional<SignalingRequest>& request, int connection)>;

    explicit FakeSignalingServer(Script script)
        : script_(std::move(script)),
          work_(io_.get_executor()),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept_loop(this), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeSignalingServer() {
        io_.stop();
        thread_.join();
    }

    std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws", acceptor_.local_endpoint().port()); }
    int connections() const { return connections_.load(); }
    std::vector<SignalingRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    static boost::asio::awaitable<void> accept_loop(FakeSignalingServer* self) {
        for (;;) {
            boost::system::error_code error;
            auto socket =
                co_await self->acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) co_return;
            auto stream = std::make_shared<Stream>(std::move(socket));
            self->streams_.push_back(stream);
            boost::asio::co_spawn(self->io_, serve(self, stream, ++self->connections_), boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> serve(FakeSignalingServer* self, std::shared_ptr<Stream> ws, int number) {
        boost::system::error_code error;
        co_await ws->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) co_return;
        ws->binary(true);
        for (;;) {
            boost::beast::flat_buffer buffer;
            const std::size_t size =
                co_await ws->async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) co_return;
            if (!ws->got_binary()) continue;
            const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
            auto decoded = decode_signaling_request(std::span<const std::uint8_t>(data, size));
            std::optional<SignalingRequest> request;
            if (decoded) {
                request = *decoded;
                std::lock_guard lock(self->mutex_);
                self->requests_.push_back(*decoded);
            }
            FakeReply reply = self->script_(request, number);
            for (const auto& message : reply.messages) {
                co_await ws->async_write(boost::asio::buffer(message),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, error));
                if (error) co_return;
            }
            if (reply.close) {
                co_await ws->async_close(boost::beast::websocket::close_code::normal,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, error));
                co_return;
            }
            if (reply.fall_silent) co_return;  // the stream stays open in `streams_`, unread
        }
    }

    Script script_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::list<std::shared_ptr<Stream>> streams_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<SignalingRequest> requests_;
    std::thread thread_;
};

// Answers `Register` with `Registered` (the known ID, else `id`) and nothing else.
inline FakeReply register_only(const std::optional<SignalingRequest>& request, std::uint64_t id = 123'456'789) {
    FakeReply reply;
    if (request) {
        if (const auto* reg = std::get_if<Register>(&*request)) reply.send(Registered{reg->known_id.value_or(id)});
    }
    return reply;
}

}  // namespace brivel::signaling::test
