/*
 * Resolves a host name and port to UDP addresses on a thread of its own, so that the waiting
 * coroutine can be cancelled and walk away while the blocking lookup runs to its end unseen.
 */
#include "brivel/transport/abandonable_resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/transport/socket_address.hpp"

namespace brivel::transport {

namespace asio = boost::asio;

namespace {

using Addresses = std::vector<asio::ip::udp::endpoint>;
using Result = std::expected<Addresses, std::string>;
using Delivery = asio::experimental::concurrent_channel<void(boost::system::error_code, Result)>;

// A blocking lookup; AF_UNSPEC asks for IPv4 and IPv6 alike, and SOCK_DGRAM keeps one entry per
// address instead of one per socket type.
Result resolve_now(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rv = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rv != 0) {
        return std::unexpected(std::string(::gai_strerror(rv)));
    }
    Addresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const SocketAddress address(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen));
        // Entries that do not convert are skipped, so a lookup can succeed with an empty list.
        if (auto endpoint = address.to_endpoint()) addresses.push_back(*endpoint);
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace

asio::awaitable<Result> resolve_abandonable(std::string host, std::string port) {
    // Capacity 1 lets the thread's single try_send land in the buffer even when no one is
    // receiving yet, or ever.
    auto delivery = std::make_shared<Delivery>(co_await asio::this_coro::executor, 1);
    // The thread holds its own reference to the channel, which therefore outlives an abandoned
    // wait.
    std::thread([delivery, host = std::move(host), port = std::move(port)] {
        delivery->try_send(boost::system::error_code{}, resolve_now(host, port));
    }).detach();
    auto [error, result] = co_await delivery->async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait ends here with the error's message; the thread's result is then dropped
    // unread.
    if (error) co_return std::unexpected(error.message());
    co_return std::move(result);
}

}  // namespace brivel::transport
