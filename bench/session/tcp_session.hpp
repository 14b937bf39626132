// The baseline of the session benchmark: the same session framing over a plain TCP connection on loopback.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brivel/transport/session_transport.hpp"

namespace brivel::bench {

// A session transport whose byte stream is `socket`.
std::shared_ptr<transport::SessionTransport> tcp_session(boost::asio::ip::tcp::socket socket);

}  // namespace brivel::bench
