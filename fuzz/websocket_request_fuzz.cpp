// Feeds arbitrary bytes to the signaling server's read path as WebSocket frames after a valid upgrade request:
// the same WebSocket stream type from Beast, the same message limit, and every binary message decoded as a
// signaling request. The stream is an in-memory one, so each input runs to its end (a closed input reads as
// end of stream) without a socket.
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling_server/server_limits.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::string_view upgrade_request =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    beast::test::stream client(io);
    websocket::stream<beast::test::stream> ws(io);
    ws.next_layer().connect(client);
    ws.next_layer().append(upgrade_request);

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    beast::error_code error;
    http::read(ws.next_layer(), buffer, parser, error);
    if (error) std::abort();  // the upgrade request is fixed and valid
    ws.read_message_max(brivel::signaling_server::ServerLimits{}.max_message_bytes);
    ws.binary(true);
    ws.accept(parser.release(), error);
    if (error) std::abort();

    // The frames arrive after the handshake, as a client sends them; then the client closes its end.
    ws.next_layer().append(std::string_view(reinterpret_cast<const char*>(data), size));
    client.close();
    beast::flat_buffer message;
    for (;;) {
        message.clear();
        const std::size_t read = ws.read(message, error);
        if (error) break;
        if (!ws.got_binary()) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(message.data().data());
        const auto request = brivel::signaling::decode_signaling_request(std::span<const std::uint8_t>(bytes, read));
        if (!request) (void)request.error().display();
    }
    return 0;
}
