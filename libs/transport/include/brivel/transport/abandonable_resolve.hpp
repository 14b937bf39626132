// Name resolution that a time limit can give up on: the system's resolver runs on a thread of its own, and a
// caller that stops waiting (a lost race, a cancelled task) leaves it to finish unseen.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace brivel::transport {

// The addresses of `host` for UDP on `port`, in the resolver's order; the error is the resolver's text.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::udp::endpoint>, std::string>> resolve_abandonable(
    std::string host, std::string port);

}  // namespace brivel::transport
